import "./updates.css";
import { useState } from "react";
import { Icon } from "../../shared/ui/Icon";
import { progressText, useUpdateStore } from "./updateStore";
import { useBusy } from "./useBusy";

/** The notice at the top of every screen while a newer version waits. */
export function UpdateBanner() {
  const { available, phase, dismissed, overdue, install, dismiss } = useUpdateStore();
  const busy = useBusy();
  const [notesOpen, setNotesOpen] = useState(false);
  const installing = phase.kind === "installing";
  if (!available || (dismissed && !installing)) return null;

  const headline = available.requiredBy
    ? `Version ${available.version} is required.`
    : `Version ${available.version} is available.`;
  const detail = installing
    ? progressText(phase.progress)
    : busy
      ? "You can update when the test has finished."
      : "Update now to get the latest improvements.";

  return (
    <section className="update-banner" role="region" aria-label="Update available">
      <div className="update-banner-row">
        <Icon name="download" size={18} />
        <p className="update-banner-text">
          <strong>{headline}</strong> {detail}
        </p>
        {installing ? null : (
          <div className="update-banner-actions">
            {available.notes ? (
              <button type="button" className="btn-link" aria-expanded={notesOpen} onClick={() => setNotesOpen((o) => !o)}>
                What&apos;s new
              </button>
            ) : null}
            <button type="button" className="btn btn-primary btn-small" disabled={busy} onClick={() => void install()}>
              Update now
            </button>
            {overdue ? null : (
              <button type="button" className="btn btn-small" onClick={dismiss}>
                Later
              </button>
            )}
          </div>
        )}
      </div>
      {notesOpen && !installing && available.notes ? <p className="update-notes">{available.notes}</p> : null}
      {phase.kind === "failed" ? (
        <p className="alert update-error" role="alert">
          {phase.message}
        </p>
      ) : null}
    </section>
  );
}
