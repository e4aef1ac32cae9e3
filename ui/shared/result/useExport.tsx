import { useState, type ReactNode } from "react";
import { isCommandError, saveReport } from "../ipc/ipc";
import type { ReportBuilder } from "../report/makeReport";
import { Icon } from "../ui/Icon";

type ExportStatus = { kind: "idle" } | { kind: "busy" } | { kind: "saved"; path: string } | { kind: "failed"; message: string };

const SAVE_FAILED = "The report could not be saved.";

export interface ExportAction {
  button: ReactNode;
  message: ReactNode;
}

/** Export PDF: builds the report now and hands it to the core's save dialog. */
export function useExport(runId: string | null, build: ReportBuilder): ExportAction {
  const [status, setStatus] = useState<ExportStatus>({ kind: "idle" });
  const busy = status.kind === "busy";

  const run = async () => {
    if (!runId) return;
    setStatus({ kind: "busy" });
    try {
      const { pdf } = await build();
      const path = await saveReport(runId, pdf);
      setStatus(path === null ? { kind: "idle" } : { kind: "saved", path });
    } catch (err) {
      setStatus({ kind: "failed", message: (isCommandError(err) && err.message) || SAVE_FAILED });
    }
  };

  const button = (
    <button type="button" className="btn" disabled={!runId || busy} onClick={run}>
      <Icon name="download" size={16} />
      {busy ? "Preparing PDF…" : "Export PDF"}
    </button>
  );
  let message: ReactNode = null;
  if (status.kind === "saved")
    message = (
      <p className="result-message" role="status">
        Saved to {status.path}
      </p>
    );
  else if (status.kind === "failed")
    message = (
      <p className="result-message result-message-error" role="alert">
        {status.message}
      </p>
    );
  return { button, message };
}
