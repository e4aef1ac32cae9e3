import { useShallow } from "zustand/react/shallow";
import { isThroughputSample, isStabilitySample } from "../../shared/chart/chartData";
import { RunResultView } from "../../shared/result/RunResultView";
import type { RunView } from "../../shared/result/runView";
import { useRunStore, type RunStoreState } from "../../shared/run/runStore";

function viewOf(s: RunStoreState): RunView {
  return {
    runId: s.runId,
    state: s.state ?? "failed",
    verdict: s.verdict,
    metrics: s.metrics,
    server: s.server,
    failure: s.failure,
    commandLine: s.commandLine,
    log: s.log,
    finishedAt: s.finishedAt,
    skippedLegs: s.skippedLegs,
    mode: s.mode,
    protocol: s.protocol,
    startedAt: null,
    failedLeg: s.state === "failed" ? (s.leg?.kind ?? null) : null,
    limits: s.limits,
  };
}

/** How many readings the graph card counts: the throughput intervals, or the stability ones of a UDP-only run. */
function intervalCount(s: RunStoreState): number {
  const throughput = s.samples.filter(isThroughputSample).length;
  return throughput > 0 ? throughput : s.samples.filter(isStabilitySample).length;
}

/** The result of the run that just ended in the store. */
export default function ResultScreen({ onRunAgain }: { onRunAgain: () => void }) {
  const run = useRunStore(useShallow(viewOf));
  const count = useRunStore((s) => intervalCount(s));
  return <RunResultView run={run} intervalCount={count} onAction={onRunAgain} traceNow />;
}
