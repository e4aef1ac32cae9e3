import { useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { UpdatesCard } from "../updates/UpdatesCard";
import {
  confirmMfaSetup,
  deleteCloudData,
  disableMfa,
  getAccountStatus,
  getMfaStatus,
  setAccountName,
  setShareCustomHosts,
  signOut,
  startMfaSetup,
  uploadEarlierRuns,
  type MfaSetup,
} from "../../shared/ipc/ipc";
import { useAccountStore } from "../../shared/account/accountStore";
import type { AccountStatus } from "../../shared/records";
import { Icon } from "../../shared/ui/Icon";
import { act, cleanCode, isSixDigits, problem, type AuthMode } from "../auth/auth";
import { isSvgDataUri, plural, SYNC_WORDS } from "./accountText";
import "./account.css";

type Run = (command: () => Promise<AccountStatus>) => Promise<boolean>;

function ErrorAlert({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div className="alert" role="alert">
      {text}
    </div>
  );
}

function Switch(props: { label: string; help: string; on: boolean; disabled: boolean; onChange: (on: boolean) => void }) {
  const labelId = useId();
  const helpId = useId();
  return (
    <div className="acct-switch">
      <div>
        <div id={labelId} className="acct-switch-label">
          {props.label}
        </div>
        <p id={helpId} className="field-help">
          {props.help}
        </p>
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={props.on}
        aria-labelledby={labelId}
        aria-describedby={helpId}
        className="acct-switch-button"
        disabled={props.disabled}
        onClick={() => props.onChange(!props.on)}
      >
        <span className="acct-track" data-on={props.on}>
          <span className="acct-thumb" />
        </span>
        <span>{props.on ? "On" : "Off"}</span>
      </button>
    </div>
  );
}

function NameEditor(props: { name: string | null; busy: boolean; run: Run }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  if (!open)
    return (
      <button
        type="button"
        className="btn-link acct-inline"
        onClick={() => {
          setText(props.name ?? "");
          setOpen(true);
        }}
      >
        {props.name ? "Change your name" : "Add your name"}
      </button>
    );
  const save = async (e: FormEvent) => {
    e.preventDefault();
    // Sent as typed: the core trims it.
    if (await props.run(() => setAccountName(text))) setOpen(false);
  };
  return (
    <form className="acct-name-form" onSubmit={save}>
      <div className="field">
        <label htmlFor="acct-name">Your name</label>
        <input
          id="acct-name"
          className="input"
          autoComplete="name"
          maxLength={100}
          autoFocus
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
      </div>
      <div className="acct-actions">
        <button type="submit" className="btn btn-primary" disabled={props.busy}>
          Save
        </button>
        <button type="button" className="btn" onClick={() => setOpen(false)}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function ConfirmDelete(props: { busy: boolean; error: string | null; onClose: () => void; onDelete: () => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  const remove = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const bodyId = useId();
  useEffect(() => cancel.current?.focus(), []);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      props.onClose();
    } else if (e.key === "Tab") {
      // The two buttons take turns; focus never leaves the dialog (a disabled one is skipped).
      e.preventDefault();
      const buttons = [cancel.current, remove.current].filter((b): b is HTMLButtonElement => !!b && !b.disabled);
      if (buttons.length === 0) return;
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const next = at === -1 ? 0 : (at + (e.shiftKey ? buttons.length - 1 : 1)) % buttons.length;
      buttons[next].focus();
    }
  };
  return (
    <div className="scrim">
      <div
        className="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={bodyId}
        onKeyDown={onKeyDown}
      >
        <h2 id={titleId}>Delete your results from this account?</h2>
        <p id={bodyId}>
          This deletes the test results this app stored in your account and signs you out on this computer. Your sign-in
          itself is not deleted: other products use it too. Results on this computer stay.
        </p>
        <ErrorAlert text={props.error} />
        <div className="dialog-actions">
          <button ref={cancel} type="button" className="btn btn-primary" onClick={props.onClose}>
            Cancel
          </button>
          <button ref={remove} type="button" className="btn btn-danger" disabled={props.busy} onClick={props.onDelete}>
            {props.busy ? "Deleting…" : "Delete results"}
          </button>
        </div>
      </div>
    </div>
  );
}

function SetupSteps(props: {
  setup: MfaSetup;
  busy: boolean;
  onConfirm: (code: string) => void;
  onCancel: () => void;
}) {
  const [code, setCode] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (isSixDigits(code)) props.onConfirm(code);
  };
  const qr = props.setup.qrCode;
  return (
    <div className="acct-setup">
      <ol className="acct-steps">
        <li>Open your authenticator app and add an account.</li>
        <li>Scan this QR code. The app lists it as ORBELEN.</li>
      </ol>
      {/* Only ever an image, and only from an SVG data address: never markup put into the page. */}
      {isSvgDataUri(qr) ? (
        <img className="acct-qr" src={qr} width={180} height={180} alt="QR code for your authenticator app" />
      ) : null}
      <p className="field-help">Can't scan? Enter this key instead:</p>
      <code className="code-box acct-key">{props.setup.secret}</code>
      <form onSubmit={submit} className="acct-setup-form">
        <div className="field">
          <label htmlFor="acct-mfa-code">Enter the 6-digit code the app shows</label>
          <input
            id="acct-mfa-code"
            className="input acct-code"
            inputMode="numeric"
            autoComplete="one-time-code"
            placeholder="123456"
            value={code}
            onChange={(e) => setCode(cleanCode(e.target.value))}
          />
        </div>
        <div className="acct-actions">
          <button type="submit" className="btn btn-primary" disabled={props.busy || !isSixDigits(code)}>
            {props.busy ? "Checking…" : "Turn on"}
          </button>
          <button type="button" className="btn" disabled={props.busy} onClick={props.onCancel}>
            Cancel
          </button>
        </div>
      </form>
    </div>
  );
}

function TwoStepCard() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [setup, setSetup] = useState<MfaSetup | null>(null);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    getMfaStatus().then(
      (on) => alive && setEnabled(on),
      (e) => alive && setError(problem(e).message),
    );
    return () => {
      alive = false;
    };
  }, []);

  const run = async <T,>(command: () => Promise<T>, then: (value: T) => void) => {
    setBusy(true);
    setError(null);
    try {
      then(await command());
    } catch (e) {
      setError(problem(e).message);
    } finally {
      setBusy(false);
    }
  };

  let body;
  if (enabled === null) body = error ? null : <p className="acct-text">Checking…</p>;
  else if (!enabled && setup)
    body = (
      <SetupSteps
        setup={setup}
        busy={busy}
        onCancel={() => setSetup(null)}
        onConfirm={(code) =>
          void run(
            () => confirmMfaSetup(setup.factorId, code),
            (on) => {
              setSetup(null);
              setEnabled(on);
            },
          )
        }
      />
    );
  else if (!enabled)
    body = (
      <>
        <p className="acct-text">
          Add a code from an authenticator app (Google Authenticator, Microsoft Authenticator, Authy and others) to every
          sign-in, so your password alone is not enough.
        </p>
        <button
          type="button"
          className="btn btn-primary acct-inline-btn"
          disabled={busy}
          onClick={() => void run(startMfaSetup, setSetup)}
        >
          {busy ? "Please wait…" : "Set up authenticator app"}
        </button>
      </>
    );
  else
    body = (
      <>
        <p className="acct-text">On. Signing in asks for a code from your authenticator app, listed as ORBELEN.</p>
        {asking ? (
          <div className="acct-question" role="group" aria-label="Turn off two-step verification?">
            <p className="acct-text">Turn off two-step verification?</p>
            <div className="acct-actions">
              <button
                type="button"
                className="btn btn-danger"
                disabled={busy}
                onClick={() =>
                  void run(disableMfa, (on) => {
                    setEnabled(on);
                    setAsking(false);
                  })
                }
              >
                Turn off
              </button>
              <button type="button" className="btn" disabled={busy} onClick={() => setAsking(false)}>
                Keep it on
              </button>
            </div>
          </div>
        ) : (
          <button type="button" className="btn acct-inline-btn" onClick={() => setAsking(true)}>
            Turn off
          </button>
        )}
      </>
    );
  return (
    <section className="card acct-card" aria-label="Two-step verification">
      <h2>Two-step verification</h2>
      {body}
      <ErrorAlert text={error} />
    </section>
  );
}

function SignedOutPanel({ status, onSignIn }: { status: AccountStatus; onSignIn: (mode: AuthMode) => void }) {
  const expired = status.state === "expired";
  const lead = expired
    ? "Your sign-in has expired." +
      (status.pending > 0
        ? ` ${plural(status.pending, "result", "results")} waiting on this computer will upload after you sign in.`
        : "")
    : "Your account keeps your results, so you can see them on any computer.";
  return (
    <div className="acct-panel">
      <h1>Account</h1>
      <p className="acct-lead">{lead}</p>
      {status.notice === "accountDeleted" ? (
        <p className="acct-note">
          <Icon name="info" size={18} />
          <span>
            The test results in your account were deleted, so you were signed out on this computer. Results on this
            computer are still here.
          </span>
        </p>
      ) : null}
      <div className="acct-actions">
        <button type="button" className="btn btn-primary" onClick={() => onSignIn("signIn")}>
          {expired ? "Sign in again" : "Sign in"}
        </button>
        {!expired ? (
          <button type="button" className="btn" onClick={() => onSignIn("create")}>
            Create an account
          </button>
        ) : null}
      </div>
    </div>
  );
}

function AccountPanel(props: { status: AccountStatus; busy: boolean; error: string | null; run: Run }) {
  const { status, busy, run } = props;
  const [deleting, setDeleting] = useState(false);
  const consent = status.syncConsent === true;
  const words = SYNC_WORDS[status.sync];
  return (
    <div className="acct-panel">
      <h1>Account</h1>
      {!deleting ? <ErrorAlert text={props.error} /> : null}
      <section className="card acct-card" aria-label="Signed in as">
        <p className="acct-small">Signed in as</p>
        {status.name ? <p className="acct-person">{status.name}</p> : null}
        <p className={status.name ? "acct-email" : "acct-person"}>{status.email}</p>
        <div className="acct-actions">
          <button type="button" className="btn" disabled={busy} onClick={() => void run(signOut)}>
            Sign out
          </button>
        </div>
        <NameEditor name={status.name} busy={busy} run={run} />
      </section>
      <TwoStepCard />
      <section className="card acct-card" aria-label="Results in your account">
        <h2>Results in your account</h2>
        <p className="acct-text">Every test you run is saved to your account, so your history is there on any computer.</p>
        <Switch
          label="Include custom server addresses"
          help="Off: results against a server you typed in upload without its address, which may be private."
          on={status.shareCustomHosts}
          disabled={busy || !consent}
          onChange={(on) => void run(() => setShareCustomHosts(on))}
        />
        {consent ? (
          <p className="acct-sync">
            <Icon name={words.icon} size={18} />
            <span>
              {words.text}
              {status.pending > 0 ? ` ${plural(status.pending, "result", "results")} waiting to upload.` : ""}
            </span>
          </p>
        ) : null}
        {consent && status.earlierRuns > 0 ? (
          <div className="acct-earlier">
            <p className="acct-small">
              {plural(status.earlierRuns, "result was", "results were")} made on this computer while no one was signed
              in, or while keeping results in this account was off. They stay here unless you add them to this account.
              Results recorded under another account are never offered here.
            </p>
            <button type="button" className="btn btn-small" disabled={busy} onClick={() => void run(uploadEarlierRuns)}>
              Upload {plural(status.earlierRuns, "earlier result", "earlier results")}
            </button>
          </div>
        ) : null}
      </section>
      <section className="card acct-card" aria-label="Delete your results">
        <h2>Delete your results</h2>
        <p className="acct-text">Removes the test results this app keeps in your account. Your sign-in is not deleted.</p>
        <button type="button" className="btn btn-danger acct-inline-btn" disabled={busy} onClick={() => setDeleting(true)}>
          Delete my results from this account
        </button>
      </section>
      {deleting ? (
        <ConfirmDelete
          busy={busy}
          error={props.error}
          onClose={() => setDeleting(false)}
          onDelete={() => void run(deleteCloudData).then((ok) => ok && setDeleting(false))}
        />
      ) : null}
    </div>
  );
}

/** The Account destination: who is signed in, and what the account keeps. */
export function AccountScreen({ onSignIn }: { onSignIn: (mode: AuthMode) => void }) {
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let alive = true;
    getAccountStatus().then(
      (s) => {
        if (!alive) return;
        setStatus(s);
        useAccountStore.getState().set(s);
      },
      (e) => alive && setLoadError(problem(e).message),
    );
    return () => {
      alive = false;
    };
  }, []);

  const run: Run = (command) =>
    act(command, { setBusy, setError: (p) => setError(p ? p.message : null), setStatus });

  let body;
  if (!status)
    body = (
      <div className="acct-panel">
        <h1>Account</h1>
        {loadError ? <ErrorAlert text={loadError} /> : <p className="acct-lead">Loading…</p>}
      </div>
    );
  else if (!status.available)
    body = (
      <div className="acct-panel">
        <h1>Account</h1>
        <p className="acct-lead">Accounts are not available in this version. Everything else works as usual.</p>
      </div>
    );
  else if (status.state !== "signedIn") body = <SignedOutPanel status={status} onSignIn={onSignIn} />;
  else body = <AccountPanel status={status} busy={busy} error={error} run={run} />;

  return (
    <section className="screen acct-screen" data-screen="account">
      {body}
      <UpdatesCard />
    </section>
  );
}

export default AccountScreen;
