import "./updates.css";
import { useEffect, useId } from "react";
import type { UpdateChannel } from "../../shared/records";
import { progressText, useUpdateStore } from "./updateStore";
import { useBusy } from "./useBusy";

/** The Account screen's App updates card. */
export function UpdatesCard() {
  const { status, available, phase, load, check, install, setChannel } = useUpdateStore();
  const busy = useBusy();
  const headingId = useId();
  const fieldId = useId();

  useEffect(() => {
    if (!useUpdateStore.getState().status) void load();
  }, [load]);

  if (!status) return null;
  const checking = phase.kind === "checking";
  const installing = phase.kind === "installing";

  let line = "";
  if (phase.kind === "upToDate") line = "You have the latest version.";
  else if (installing) line = progressText(phase.progress);
  else if (available)
    line = `Version ${available.version} is available.` + (busy ? " You can update when the test has finished." : "");

  return (
    <section className="card updates-card" aria-labelledby={headingId}>
      <h2 id={headingId}>App updates</h2>
      <p>
        You have version {status.currentVersion}.{status.enabled ? "" : " This version does not update itself."}
      </p>
      {status.enabled ? (
        <>
          <div className="field">
            <label htmlFor={fieldId}>Get</label>
            <select
              id={fieldId}
              value={status.channel}
              disabled={checking || installing}
              onChange={(e) => void setChannel(e.target.value as UpdateChannel)}
            >
              <option value="stable">Released versions</option>
              <option value="preview">Preview versions (earlier, less tested)</option>
            </select>
          </div>
          <div className="updates-card-actions">
            <button type="button" className="btn" disabled={checking || installing} onClick={() => void check(false)}>
              {checking ? "Checking…" : "Check for updates"}
            </button>
            {available && !installing ? (
              <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void install()}>
                Update to {available.version}
              </button>
            ) : null}
          </div>
          <p className="updates-card-status" aria-live="polite">
            {line}
          </p>
          {phase.kind === "failed" ? (
            <p className="alert update-error" role="alert">
              {phase.message}
            </p>
          ) : null}
        </>
      ) : null}
    </section>
  );
}
