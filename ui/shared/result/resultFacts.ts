// What the parts of a full result read of one run, worked out once so that the summary, the
// figures and the graphs agree on which steps ran and where a failure is told.
import type { LegKind, RunMetrics, SkippedLeg } from "../records";
import { serverName } from "../ui/serverName";
import { stoppedEarly, type StoppedEarly } from "./describe";
import type { RunView } from "./runView";

export interface ResultFacts {
  run: RunView;
  metrics: RunMetrics;
  quick: boolean;
  advanced: boolean;
  place: string;
  /** How the run stopped before its end; null for a completed run. */
  ending: StoppedEarly | null;
  showDownload: boolean;
  showUpload: boolean;
  udpOnly: boolean;
  stabilityChosen: boolean;
  /** The figure that tells why the run failed, or null when the summary tells it. */
  cardFor: LegKind | null;
}

export function skippedLeg(run: RunView, kind: LegKind): SkippedLeg | null {
  return run.skippedLegs.find((l) => l.kind === kind) ?? null;
}

export function resultFacts(run: RunView, metrics: RunMetrics): ResultFacts {
  const chosen = (kind: LegKind) => skippedLeg(run, kind)?.reason !== "notChosen";
  const showDownload = chosen("tcpDownload");
  const showUpload = chosen("tcpUpload");
  const stabilityChosen = chosen("udpStability");
  const ending = run.state === "completed" ? null : stoppedEarly(run.state, run.failure, metrics.elapsedSeconds);
  let cardFor: LegKind | null = null;
  if (ending?.reason) {
    if (run.failedLeg === "tcpDownload" && showDownload) cardFor = "tcpDownload";
    else if (run.failedLeg === "tcpUpload" && showUpload) cardFor = "tcpUpload";
    else if (run.failedLeg === "udpStability" && stabilityChosen) cardFor = "udpStability";
  }
  return {
    run,
    metrics,
    quick: run.mode === "simple",
    advanced: run.mode === "advanced",
    place: run.server ? serverName(run.server) : "the server",
    ending,
    showDownload,
    showUpload,
    udpOnly: !showDownload && !showUpload,
    stabilityChosen,
    cardFor,
  };
}
