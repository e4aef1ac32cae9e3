// What the live screen shows, worked out from the run store: the steps, the progress and the readouts.
import type { Direction, IntervalSample, LegKind, LegProgress, SkippedLeg, TestMode } from "../../shared/records";
import { formatMbps, hasStabilitySamples, isThroughputSample } from "../../shared/chart/chartData";
import { columnsOf, type RunColumns } from "../../shared/chart/columns";

/** The foot of the live screen: the tray's promise only while a tray shows the icon. */
export function footText(trayShown: boolean): string {
  return !trayShown
    ? "You can minimize this window. The test keeps running, and you will get a notification when it finishes."
    : "You can close this window. The test keeps running in the system tray, and you will get a notification when it finishes.";
}

export interface Step {
  kind: LegKind;
  label: string;
  heading: string;
}

export const STEPS: readonly Step[] = [
  { kind: "latency", label: "Latency", heading: "Checking latency" },
  { kind: "tcpDownload", label: "Download", heading: "Measuring download" },
  { kind: "tcpUpload", label: "Upload", heading: "Measuring upload" },
  { kind: "udpStability", label: "Stability", heading: "Checking stability" },
];

interface OwnTest {
  label: string;
  heading: string;
  note: string;
}

export function ownTest(direction: Direction | null): OwnTest {
  switch (direction) {
    case "upload":
      return { label: "Upload", heading: "Measuring upload", note: "Active upload measurement" };
    case "download":
      return { label: "Download", heading: "Measuring download", note: "Active download measurement" };
    case "bidirectional":
      return {
        label: "Upload and download",
        heading: "Measuring upload and download",
        note: "Active upload and download measurement",
      };
    default:
      return { label: "Test", heading: "Measuring", note: "Active measurement" };
  }
}

export interface RunShape {
  mode: TestMode | null;
  direction: Direction | null;
  skippedLegs: readonly SkippedLeg[];
  leg: LegProgress | null;
}

const skipped = (legs: readonly SkippedLeg[], kind: LegKind, reason: SkippedLeg["reason"]) =>
  legs.some((l) => l.kind === kind && l.reason === reason);

export function isOwnTest(r: RunShape): boolean {
  return r.mode === "custom" || r.mode === "advanced" || r.leg?.kind === "custom";
}

/** The steps listed on screen: the chosen Quick Test steps, or latency and the run's own test. */
export function listedSteps(r: RunShape): Step[] {
  if (isOwnTest(r)) {
    const own = ownTest(r.direction);
    return [STEPS[0], { kind: "custom", label: own.label, heading: own.heading }];
  }
  return STEPS.filter((s) => !skipped(r.skippedLegs, s.kind, "notChosen"));
}

export function isUdpOnly(r: RunShape): boolean {
  return (
    !isOwnTest(r) && skipped(r.skippedLegs, "tcpDownload", "notChosen") && skipped(r.skippedLegs, "tcpUpload", "notChosen")
  );
}

/** The last sample when it belongs to the running step. */
export function currentSample(samples: readonly IntervalSample[], kind: LegKind | null): IntervalSample | null {
  const last = samples.length ? samples[samples.length - 1] : null;
  if (!last || kind === null) return null;
  if (kind === "custom") return last;
  if (kind === "tcpDownload") return last.leg === "download" ? last : null;
  if (kind === "tcpUpload") return last.leg === "upload" ? last : null;
  return null;
}

export interface Progress {
  heading: string;
  percent: number;
  phase: string;
  index: number;
  total: number;
}

export function progressOf(r: RunShape, legSeconds: number | null, samples: readonly IntervalSample[]): Progress {
  const steps = listedSteps(r);
  const index = r.leg ? r.leg.index : -1;
  const total = r.leg ? r.leg.total : steps.length;
  const kind = r.leg?.kind ?? null;
  const heading = index < 0 || kind === null ? "Connecting" : (steps.find((s) => s.kind === kind)?.heading ?? "Measuring");
  const length = r.leg?.seconds ?? legSeconds;
  const sample = currentSample(samples, kind);
  const within = sample && length ? Math.min(1, sample.endSeconds / length) : 0;
  const percent = index < 0 || total <= 0 ? 0 : Math.min(99, Math.round((100 * (index + within)) / total));
  const phase = index < 0 ? "Starting" : `Phase ${Math.min(index + 1, total)} of ${total}`;
  return { heading, percent, phase, index, total };
}

export type StepStatus = "done" | "current" | "pending" | "notTested";

export interface StepMark {
  step: Step;
  status: StepStatus;
  text: string;
}

export interface Averages {
  download: number | null;
  upload: number | null;
}

const summaries = new WeakMap<RunColumns, Averages>();

/** Each direction's average from its chart series, rounded; the same answer while the figures stand. */
export function directionAverages(samples: readonly IntervalSample[]): Averages {
  const cols = columnsOf(samples);
  const round = (v: number | null) => (v === null ? null : Math.round(v));
  const download = round(cols.throughput.down.average());
  const upload = round(cols.throughput.up.average());
  const a = summaries.get(cols);
  if (a && a.download === download && a.upload === upload) return a;
  const next = { download, upload };
  summaries.set(cols, next);
  return next;
}

export function stepMarks(r: RunShape, averages: Averages): StepMark[] {
  const index = r.leg ? r.leg.index : -1;
  let position = 0;
  return listedSteps(r).map((step) => {
    if (skipped(r.skippedLegs, step.kind, "notListedByServer")) return { step, status: "notTested", text: "Not tested" };
    const at = position++;
    if (index < 0 || at > index) return { step, status: "pending", text: "Pending" };
    if (at === index) return { step, status: "current", text: "In progress…" };
    const avg = step.kind === "tcpDownload" ? averages.download : step.kind === "tcpUpload" ? averages.upload : null;
    return { step, status: "done", text: avg === null ? "Done" : `${avg} Mbps` };
  });
}

export interface Readout {
  label: string | null;
  value: string;
  note: string | null;
}

function latestOf(samples: readonly IntervalSample[], leg: "download" | "upload"): IntervalSample | null {
  for (let i = samples.length - 1; i >= 0; i--) {
    const s = samples[i];
    if (s.leg === leg && !s.omitted && isThroughputSample(s)) return s;
  }
  return null;
}

const mbpsOf = (s: IntervalSample | null) => formatMbps(s ? s.bitsPerSecond / 1e6 : null);

/** The big figures over the throughput chart; none for a UDP-only Quick Test. */
export function readouts(r: RunShape, samples: readonly IntervalSample[]): Readout[] {
  if (isUdpOnly(r)) return [];
  const own = isOwnTest(r);
  const note = ownTest(r.direction).note;
  if (own && r.direction === "bidirectional") {
    return [
      { label: "Download", value: mbpsOf(latestOf(samples, "download")), note },
      { label: "Upload", value: mbpsOf(latestOf(samples, "upload")), note },
    ];
  }
  const kind = r.leg?.kind ?? null;
  let stepNote: string | null = null;
  if (kind === "tcpDownload" || kind === "tcpUpload" || kind === "custom") {
    stepNote = own ? note : kind === "tcpUpload" ? "Active upload measurement" : "Active download measurement";
  }
  return [{ label: null, value: mbpsOf(currentSample(samples, kind)), note: stepNote }];
}

export type StabilityArea = { kind: "none" } | { kind: "chart" } | { kind: "placeholder"; text: string };

/** What holds the stability place of a Quick Test that runs its UDP step. */
export function stabilityArea(r: RunShape, samples: readonly IntervalSample[]): StabilityArea {
  if (isOwnTest(r) || r.skippedLegs.some((l) => l.kind === "udpStability")) return { kind: "none" };
  if (skipped(r.skippedLegs, "tcpDownload", "notListedByServer"))
    return { kind: "placeholder", text: "This server gives jitter and loss as totals at the end" };
  if (r.leg?.kind === "udpStability" || hasStabilitySamples(samples)) return { kind: "chart" };
  return {
    kind: "placeholder",
    text: isUdpOnly(r) ? "Measured after the latency step" : "Measured after the upload step",
  };
}
