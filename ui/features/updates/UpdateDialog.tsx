import "./updates.css";
import { useEffect, useId, useRef } from "react";
import { DEADLINE_TIMER_CAP_MS, RECHECK_EVERY_MS, STARTUP_CHECK_DELAY_MS, deadlineText, progressText, useUpdateStore } from "./updateStore";
import { useBusy } from "./useBusy";

/** Runs the quiet checks, the deadline timer and the automatic install while mounted. */
function useUpdateTimers(busy: boolean) {
  const { available, overdue, phase, autoInstallStarted } = useUpdateStore();
  const requiredBy = available?.requiredBy ?? null;

  useEffect(() => {
    const check = () => void useUpdateStore.getState().check(true);
    const first = setTimeout(check, STARTUP_CHECK_DELAY_MS);
    const every = setInterval(check, RECHECK_EVERY_MS);
    return () => {
      clearTimeout(first);
      clearInterval(every);
    };
  }, []);

  useEffect(() => {
    if (!requiredBy || overdue) return;
    const at = Date.parse(requiredBy);
    if (Number.isNaN(at)) return;
    const wait = Math.min(Math.max(at - Date.now(), 0), DEADLINE_TIMER_CAP_MS);
    const timer = setTimeout(() => useUpdateStore.getState().markOverdue(), wait);
    return () => clearTimeout(timer);
  }, [requiredBy, overdue]);

  useEffect(() => {
    if (!overdue || busy || autoInstallStarted || phase.kind === "installing") return;
    useUpdateStore.setState({ autoInstallStarted: true });
    void useUpdateStore.getState().install();
  }, [overdue, busy, autoInstallStarted, phase.kind]);
}

function bodyText(state: ReturnType<typeof useUpdateStore.getState>, busy: boolean): string {
  const { available, phase, overdue } = state;
  if (phase.kind === "installing") return progressText(phase.progress);
  if (overdue)
    return "This version is no longer supported. " + (busy ? "It installs as soon as the test has finished." : "Update now to keep testing.");
  if (busy) return "You can update when the test has finished.";
  if (available?.requiredBy)
    return `This update is required. It installs by itself on ${deadlineText(available.requiredBy)}; until then you can choose when. The app restarts by itself when it is done.`;
  return "Update now to get the latest improvements. The app restarts by itself when it is done.";
}

/** The popup over a scrim; it also owns the update timers, so it is mounted on every page. */
export function UpdateDialog() {
  const state = useUpdateStore();
  const { available, phase, dialogOpen, overdue, install, dismiss } = state;
  const busy = useBusy();
  useUpdateTimers(busy);
  const titleId = useId();
  const bodyId = useId();
  const box = useRef<HTMLDivElement>(null);
  const open = (dialogOpen || overdue) && available !== null;

  // Focus moves into the popup when it opens and returns where it was when it closes.
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLButtonElement>("button:not(:disabled)");
    (first ?? box.current)?.focus();
    return () => before?.focus?.();
  }, [open]);

  if (!open || !available) return null;
  const installing = phase.kind === "installing";

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      dismiss();
      return;
    }
    if (e.key !== "Tab") return;
    e.preventDefault();
    const buttons = Array.from(box.current?.querySelectorAll<HTMLButtonElement>("button:not(:disabled)") ?? []);
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next = e.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : at === -1 || at === buttons.length - 1 ? 0 : at + 1;
    buttons[next].focus();
  };

  return (
    <div className="scrim">
      <div
        ref={box}
        className="dialog update-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={bodyId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <h2 id={titleId}>
          {available.requiredBy ? `Version ${available.version} is required` : `Version ${available.version} is available`}
        </h2>
        <p id={bodyId}>{bodyText(state, busy)}</p>
        {available.notes && !installing ? (
          <div className="update-whats-new">
            <h3>What&apos;s new</h3>
            <p className="update-notes">{available.notes}</p>
          </div>
        ) : null}
        {phase.kind === "failed" ? (
          <p className="alert update-error" role="alert">
            {phase.message}
          </p>
        ) : null}
        <div className="dialog-actions">
          {installing ? (
            overdue ? null : (
              <button type="button" className="btn" onClick={dismiss}>
                Hide
              </button>
            )
          ) : (
            <>
              {overdue ? null : (
                <button type="button" className="btn" onClick={dismiss}>
                  Later
                </button>
              )}
              <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void install()}>
                Update now
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
