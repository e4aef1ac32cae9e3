import { lazy, Suspense, useEffect, useState, type ReactNode } from "react";
import type { TestMode } from "../shared/records";
import { getActiveRun } from "../shared/servers/commands";
import { phaseOf, useRunStore } from "../shared/run/runStore";
import { useSignInGate } from "../features/auth/useSignInGate";
import { SIGN_IN_PROMPT } from "../features/auth/auth";

// The live and result screens carry the plotter; they load once a run is on show.
const LiveScreen = lazy(() => import("../features/live-test/LiveScreen"));
const ResultScreen = lazy(() => import("../features/result/ResultScreen"));

const SCREEN: Record<TestMode, string> = { simple: "quick-test", custom: "custom-server", advanced: "advanced-test" };

/** One frame for the test routes: the setup, the live run or its result, by the run's phase. */
export function RunRoute(props: { mode: TestMode; setup: (startDisabled: boolean) => ReactNode; onSignIn?: () => void }) {
  const gate = useSignInGate();
  const [settled, setSettled] = useState(() => useRunStore.getState().runId !== null);
  const phase = useRunStore((s) => phaseOf(s.state));
  const runMode = useRunStore((s) => s.mode);

  useEffect(() => {
    let alive = true;
    const done = () => alive && setSettled(true);
    if (useRunStore.getState().runId !== null) queueMicrotask(done);
    else
      getActiveRun()
        .then((run) => {
          if (run && useRunStore.getState().runId === null) return useRunStore.getState().follow(run.id);
        })
        .then(done, done);
    return () => {
      alive = false;
    };
  }, []);

  let body: ReactNode;
  if (phase === "live") body = <LiveScreen />;
  else if (phase === "done" && (runMode === null || runMode === props.mode))
    body = <ResultScreen onRunAgain={() => useRunStore.getState().reset()} />;
  else {
    const startDisabled = !settled || gate === "checking" || gate === "expired";
    body = (
      <>
        {gate === "expired" ? (
          <div className="alert run-gate" role="status">
            <strong>{SIGN_IN_PROMPT.expired.title}</strong>
            <span>{SIGN_IN_PROMPT.expired.text}</span>
            {props.onSignIn ? (
              <button type="button" className="btn btn-small" onClick={props.onSignIn}>
                {SIGN_IN_PROMPT.expired.button}
              </button>
            ) : null}
          </div>
        ) : null}
        {props.setup(startDisabled)}
      </>
    );
  }

  return (
    <section className="screen" data-screen={SCREEN[props.mode]} data-phase={phase}>
      <Suspense fallback={null}>{body}</Suspense>
    </section>
  );
}
