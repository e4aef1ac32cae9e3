import { create } from "zustand";
import { subscribeRun } from "../ipc/ipc";
import type {
  Direction,
  IntervalSample,
  LegProgress,
  Protocol,
  RunEvent,
  RunFailure,
  RunMetrics,
  RunSnapshot,
  RunState,
  Server,
  SkippedLeg,
  TestConfig,
  TestMode,
  Verdict,
} from "../records";

export interface QuickLimits {
  dataLimitMb: number | null;
  bitrateMbps: number | null;
}

export interface RunStoreState {
  runId: string | null;
  server: Server | null;
  commandLine: string[];
  state: RunState | null;
  leg: LegProgress | null;
  samples: IntervalSample[];
  lastSeq: number;
  metrics: RunMetrics | null;
  verdict: Verdict | null;
  failure: RunFailure | null;
  log: string[];
  legSeconds: number | null;
  finishedAt: string | null;
  skippedLegs: SkippedLeg[];
  mode: TestMode | null;
  protocol: Protocol | null;
  direction: Direction | null;
  limits: QuickLimits | null;
}

export interface RunStore extends RunStoreState {
  applySnapshot(s: RunSnapshot): void;
  applyEvent(e: RunEvent): void;
  follow(runId: string): Promise<void>;
  reset(): void;
  renameRun(oldId: string, newId: string): void;
}

export type Phase = "idle" | "live" | "done";

export function phaseOf(state: RunState | null): Phase {
  if (state === null) return "idle";
  switch (state) {
    case "completed":
    case "failed":
    case "cancelled":
    case "interrupted":
      return "done";
    default:
      return "live";
  }
}

// A function, not a constant: the samples list is appended to in place, so each run needs its own.
const empty = (): RunStoreState => ({
  runId: null,
  server: null,
  commandLine: [],
  state: null,
  leg: null,
  samples: [],
  lastSeq: 0,
  metrics: null,
  verdict: null,
  failure: null,
  log: [],
  legSeconds: null,
  finishedAt: null,
  skippedLegs: [],
  mode: null,
  protocol: null,
  direction: null,
  limits: null,
});

/** The Quick Test's data and speed limits, when either is set. */
export function quickLimits(config: TestConfig): QuickLimits | null {
  if (config.mode !== "simple") return null;
  const dataLimitMb = config.dataLimitMb ?? null;
  const bitrateMbps = config.bitrateMbps ?? null;
  if (dataLimitMb === null && bitrateMbps === null) return null;
  return { dataLimitMb, bitrateMbps };
}

let generation = 0;

const nowText = () => new Date().toISOString();

export const useRunStore = create<RunStore>()((set, get) => ({
  ...empty(),

  applySnapshot(s) {
    const run = s.run;
    const limit = run.config.limit;
    set({
      runId: run.id,
      server: run.server,
      commandLine: run.commandLine,
      state: run.state,
      metrics: run.metrics,
      verdict: run.verdict,
      failure: run.failure,
      log: run.log,
      finishedAt: run.finishedAt,
      skippedLegs: run.skippedLegs ?? [],
      mode: run.config.mode,
      protocol: run.config.protocol,
      direction: run.config.direction,
      limits: quickLimits(run.config),
      legSeconds: "seconds" in limit ? limit.seconds : null,
      // Its own list: later intervals are appended to it in place.
      samples: s.samples.slice(),
      lastSeq: s.lastSeq,
      leg: s.leg,
    });
  },

  applyEvent(e) {
    if ("interval" in e) {
      const { seq, sample } = e.interval;
      const st = get();
      if (seq <= st.lastSeq) return;
      // Appended in place, so a long run costs the same per sample as a short one; the rise of
      // lastSeq is what tells subscribers that the list grew.
      st.samples.push(sample);
      set({ lastSeq: seq });
    } else if ("started" in e) {
      const v = e.started;
      set({
        samples: [],
        runId: v.run_id,
        server: v.server,
        commandLine: v.command_line,
        skippedLegs: v.skipped_legs ?? [],
        state: "connecting",
      });
    } else if ("stateChanged" in e) {
      set({ state: e.stateChanged.state });
    } else if ("legStarted" in e) {
      set({ leg: e.legStarted.leg });
    } else if ("log" in e) {
      const line = e.log.line;
      set((st) => ({ log: [...st.log, line] }));
    } else if ("completed" in e) {
      set({
        state: "completed",
        metrics: e.completed.metrics,
        verdict: e.completed.verdict,
        finishedAt: nowText(),
      });
    } else if ("failed" in e) {
      set({ state: "failed", failure: e.failed.failure, finishedAt: nowText() });
    }
  },

  async follow(runId) {
    const mine = ++generation;
    set({ ...empty(), runId });
    const current = () => mine === generation;
    const finalFigures = () => {
      subscribeRun(
        runId,
        (s) => {
          if (!current()) return;
          set((st) => ({
            metrics: s.run.metrics,
            finishedAt: s.run.finishedAt ?? st.finishedAt,
          }));
        },
        () => {},
      ).catch(() => {});
    };
    await subscribeRun(
      runId,
      (s) => {
        if (current()) get().applySnapshot(s);
      },
      (e) => {
        if (!current()) return;
        get().applyEvent(e);
        // A run that stops early sends no figures; the final record has them.
        if ("failed" in e || ("stateChanged" in e && e.stateChanged.state === "cancelled")) finalFigures();
      },
    );
  },

  reset() {
    generation++;
    set(empty());
  },

  renameRun(oldId, newId) {
    if (get().runId === oldId) set({ runId: newId });
  },
}));
