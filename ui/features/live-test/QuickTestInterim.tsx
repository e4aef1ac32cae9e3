import { lazy, Suspense, useEffect } from "react";
import { getActiveRun } from "../../shared/ipc/ipc";
import { phaseOf, useRunStore } from "../../shared/run/runStore";
import { hasRetransmits, hasRttOrWindow, hasStabilitySamples } from "../../shared/chart/chartData";

const RunCharts = lazy(() => import("./RunCharts"));

// Stand-in for the Quick Test destination until its setup and live screens land: it picks
// up the run in flight, as a reopened window must, and draws the run charts from the store.
export function QuickTestInterim() {
  const phase = useRunStore((s) => phaseOf(s.state));
  const advanced = useRunStore((s) => s.mode === "advanced");
  const stability = useRunStore((s) => hasStabilitySamples(s.samples));
  const retransmits = useRunStore((s) => advanced && hasRetransmits(s.samples));
  const rtt = useRunStore((s) => advanced && hasRttOrWindow(s.samples));

  useEffect(() => {
    if (useRunStore.getState().runId !== null) return;
    let alive = true;
    getActiveRun().then(
      (run) => {
        if (alive && run && useRunStore.getState().runId === null) useRunStore.getState().follow(run.id).catch(() => {});
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  return (
    <section className="screen" data-screen="quick-test" data-phase={phase}>
      <h1>Quick Test</h1>
      {phase !== "idle" ? (
        <Suspense fallback={null}>
          <RunCharts stability={stability} retransmits={retransmits} rtt={rtt} />
        </Suspense>
      ) : null}
    </section>
  );
}
