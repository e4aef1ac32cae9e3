// What a result needs of one run, whether it just ended in the run store or was stored in History.
import type { LegKind, Protocol, RunFailure, RunMetrics, RunState, Server, SkippedLeg, TestMode, Verdict } from "../records";
import type { QuickLimits } from "../run/runStore";

export interface RunView {
  runId: string | null;
  state: RunState;
  verdict: Verdict | null;
  metrics: RunMetrics | null;
  server: Server | null;
  failure: RunFailure | null;
  commandLine: string[];
  log: string[];
  finishedAt: string | null;
  skippedLegs: SkippedLeg[];
  mode: TestMode | null;
  protocol: Protocol | null;
  startedAt: string | null;
  failedLeg: LegKind | null;
  limits: QuickLimits | null;
}
