import { useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from "react";
import { emailReport, isCommandError, type EmailedReport } from "../ipc/ipc";
import { emailBody, emailSubject } from "../report/emailText";
import type { ReportBuilder } from "../report/makeReport";
import { loadRecipients, looksLikeAddress, parseRecipients, saveRecipients } from "../report/recipients";
import { Icon } from "../ui/Icon";

type EmailStatus =
  | { kind: "closed" }
  | { kind: "asking"; error: string | null }
  | { kind: "busy" }
  | { kind: "done"; answer: EmailedReport }
  | { kind: "failed"; message: string };

// Reworded for Linux once, here: the saved report is shown in the desktop's file manager.
export function outcomeMessage(answer: EmailedReport): string {
  switch (answer.outcome) {
    case "attached":
      return "Your email app opened a message with the report attached.";
    case "cancelled":
      return "The message was closed without sending.";
    case "attachManually":
      return `Your email app cannot take attachments from other apps, so the message opened without it. The report is saved at ${answer.path} and shown in your file manager: drag it into the message.`;
  }
}

const EMAIL_FAILED = "Your email app could not be opened.";

export interface EmailReportAction {
  button: ReactNode;
  panel: ReactNode;
}

/** The "Email report" action of a result: its button, its form and its outcome. */
export function useEmailReport(runId: string | null, build: ReportBuilder): EmailReportAction {
  const [status, setStatus] = useState<EmailStatus>({ kind: "closed" });
  const [text, setText] = useState("");
  const field = useRef<HTMLInputElement>(null);
  const errorId = useId();
  const helpId = useId();
  const open = status.kind === "asking";
  const busy = status.kind === "busy";

  useEffect(() => {
    if (open) field.current?.focus();
  }, [open]);

  const toggle = () => {
    if (open) return setStatus({ kind: "closed" });
    setText(loadRecipients().join(", "));
    setStatus({ kind: "asking", error: null });
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!runId) return;
    const to = parseRecipients(text);
    if (!to.length) return setStatus({ kind: "asking", error: "Add at least one email address." });
    const wrong = to.find((a) => !looksLikeAddress(a));
    if (wrong !== undefined) return setStatus({ kind: "asking", error: `"${wrong}" is not an email address.` });
    saveRecipients(to);
    setStatus({ kind: "busy" });
    try {
      const { content, pdf } = await build();
      const answer = await emailReport(runId, pdf, to, emailSubject(content), emailBody(content));
      setStatus({ kind: "done", answer });
    } catch (err) {
      setStatus({ kind: "failed", message: (isCommandError(err) && err.message) || EMAIL_FAILED });
    }
  };

  const button = (
    <button type="button" className="btn" disabled={!runId || busy} aria-expanded={open} onClick={toggle}>
      <Icon name="mail" size={16} />
      {busy ? "Opening email…" : "Email report"}
    </button>
  );

  let panel: ReactNode = null;
  if (open) {
    panel = (
      <form
        className="card email-form"
        aria-label="Email the report"
        noValidate
        onSubmit={submit}
        onKeyDown={(e) => {
          if (e.key === "Escape") setStatus({ kind: "closed" });
        }}
      >
        <label className="email-label" htmlFor={`${helpId}-to`}>
          Send the report to
        </label>
        <input
          ref={field}
          id={`${helpId}-to`}
          className="input"
          type="text"
          inputMode="email"
          spellCheck={false}
          autoComplete="email"
          placeholder="alex@example.com, sam@example.com"
          value={text}
          aria-invalid={status.error ? true : undefined}
          aria-describedby={status.error ? `${errorId} ${helpId}` : helpId}
          onChange={(e) => setText(e.target.value)}
        />
        {status.error ? (
          <p id={errorId} className="field-error" role="alert">
            {status.error}
          </p>
        ) : null}
        <p id={helpId} className="email-help muted">
          Separate addresses with commas. Your email app opens a new message with the PDF attached and sends it from your
          own address when you press Send.
        </p>
        <div className="email-actions">
          <button type="submit" className="btn btn-primary">
            Open in email app
          </button>
          <button type="button" className="btn" onClick={() => setStatus({ kind: "closed" })}>
            Cancel
          </button>
        </div>
      </form>
    );
  } else if (status.kind === "done") {
    panel = (
      <p className="result-message" role="status">
        {outcomeMessage(status.answer)}
      </p>
    );
  } else if (status.kind === "failed") {
    panel = (
      <p className="result-message result-message-error" role="alert">
        {status.message}
      </p>
    );
  }
  return { button, panel };
}
