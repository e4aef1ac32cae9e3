import { useEffect, useState, type FormEvent, type ReactNode } from "react";
import {
  cancelSignInCode,
  cancelSignUp,
  confirmSignUp,
  forgotPassword,
  getAccountStatus,
  resendSignUpCode,
  resetPassword,
  signIn,
  signUp,
  verifySignInCode,
} from "../../shared/ipc/ipc";
import { PRODUCT_NAME } from "../../shared/brand";
import type { AccountStatus } from "../../shared/records";
import { AppMark } from "../../shared/ui/AppMark";
import {
  act,
  cleanCode,
  isSixDigits,
  MIN_NEW_PASSWORD,
  newPasswordRefusal,
  problem,
  type AuthMode,
  type Problem,
} from "./auth";
import "./auth.css";

const ignore = () => {};

function ErrorAlert({ error }: { error: Problem | string | null }) {
  if (!error) return null;
  return (
    <div className="alert" role="alert">
      {typeof error === "string" ? error : error.message}
    </div>
  );
}

function Note({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div className="auth-note" role="status">
      {text}
    </div>
  );
}

/** A 6-digit code field: every edit passes cleanCode. */
function CodeField(props: { id: string; label: string; value: string; onChange: (v: string) => void; focus?: boolean }) {
  return (
    <div className="field">
      <label htmlFor={props.id}>{props.label}</label>
      <input
        id={props.id}
        className="input auth-code"
        inputMode="numeric"
        autoComplete="one-time-code"
        placeholder="123456"
        autoFocus={props.focus}
        value={props.value}
        onChange={(e) => props.onChange(cleanCode(e.target.value))}
      />
    </div>
  );
}

interface AfterReset {
  email: string;
  notice: string;
}

function PasswordStep(props: {
  status: AccountStatus;
  initialMode: AuthMode;
  signUpEmail: string | null;
  afterReset: AfterReset | null;
  busy: boolean;
  error: Problem | null;
  setError: (p: Problem | null) => void;
  onSubmit: (create: boolean, email: string, password: string, name: string) => void;
  onForgot: (email: string) => void;
  onSwitch: () => void;
}) {
  const expired = props.status.state === "expired";
  const [create, setCreate] = useState(
    () => !expired && !props.afterReset && (props.initialMode === "create" || props.signUpEmail !== null),
  );
  const [email, setEmail] = useState(
    () => props.afterReset?.email ?? props.signUpEmail ?? props.status.email ?? "",
  );
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const [showReset, setShowReset] = useState(props.afterReset !== null);

  const switchTo = (toCreate: boolean) => {
    setCreate(toCreate);
    setShowReset(false);
    props.setError(null);
    props.onSwitch();
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    // The password leaves the page's state whatever happens next.
    const typed = password;
    setPassword("");
    if (create) {
      const refusal = newPasswordRefusal(typed);
      if (refusal) {
        props.setError({ message: refusal });
        return;
      }
    }
    props.onSubmit(create, email, typed, name);
  };

  const heading = expired ? "Sign in again" : create ? "Create your account" : "Sign in";
  const lead = expired
    ? "Your sign-in has expired. Sign in again to keep testing."
    : create
      ? "An account lets you run tests and keeps your results."
      : "Sign in to run tests and see your results on any computer.";
  return (
    <form className="auth-step" onSubmit={submit}>
      <h1>{heading}</h1>
      <p className="auth-lead">{lead}</p>
      {!create && showReset && props.afterReset ? <Note text={props.afterReset.notice} /> : null}
      {props.status.notice === "accountDeleted" ? (
        <p className="auth-lead">The test results in your account were deleted, so you were signed out on this computer.</p>
      ) : null}
      {create ? (
        <div className="field">
          <label htmlFor="auth-name">Your name</label>
          <input
            id="auth-name"
            className="input"
            required
            maxLength={100}
            autoComplete="name"
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
        </div>
      ) : null}
      <div className="field">
        <label htmlFor="auth-email">Email</label>
        <input
          id="auth-email"
          className="input"
          type="email"
          required
          autoComplete="email"
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
      </div>
      <div className="field">
        <label htmlFor="auth-password">Password</label>
        <input
          id="auth-password"
          className="input"
          type="password"
          required
          autoComplete={create ? "new-password" : "current-password"}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        {create ? <p className="field-help">At least {MIN_NEW_PASSWORD} characters.</p> : null}
        {!create ? (
          <button type="button" className="btn-link auth-inline" onClick={() => props.onForgot(email.trim())}>
            Forgot password?
          </button>
        ) : null}
      </div>
      <ErrorAlert error={props.error} />
      {create && props.error?.kind === "accountExists" ? (
        <button type="button" className="btn-link auth-inline" onClick={() => switchTo(false)}>
          Sign in instead
        </button>
      ) : null}
      <button type="submit" className="btn btn-primary" disabled={props.busy}>
        {props.busy ? "Please wait…" : create ? "Create account" : "Sign in"}
      </button>
      {!expired ? (
        <p className="auth-switch">
          {create ? "Already have an account?" : "New here?"}{" "}
          <button type="button" className="btn-link" onClick={() => switchTo(!create)}>
            {create ? "Sign in" : "Create an account"}
          </button>
        </p>
      ) : null}
    </form>
  );
}

function CodeStep(props: { busy: boolean; error: Problem | null; onVerify: (code: string) => void }) {
  const [code, setCode] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (isSixDigits(code)) props.onVerify(code);
  };
  return (
    <form className="auth-step" onSubmit={submit}>
      <h1>Enter your code</h1>
      <p className="auth-lead">Open your authenticator app and enter the 6-digit code for ORBELEN.</p>
      <CodeField id="auth-mfa-code" label="Authentication code" value={code} onChange={setCode} focus />
      <ErrorAlert error={props.error} />
      <button type="submit" className="btn btn-primary" disabled={props.busy || !isSixDigits(code)}>
        {props.busy ? "Checking…" : "Verify"}
      </button>
    </form>
  );
}

function ConfirmEmailStep(props: {
  email: string;
  busy: boolean;
  error: Problem | null;
  setError: (p: Problem | null) => void;
  onConfirm: (code: string) => void;
  onDifferentEmail: () => void;
}) {
  const [code, setCode] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [resending, setResending] = useState(false);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setNote(null);
    if (isSixDigits(code)) props.onConfirm(code);
  };
  const resend = async () => {
    setNote(null);
    props.setError(null);
    setResending(true);
    try {
      await resendSignUpCode();
      setCode("");
      setNote("We've sent a new code. Use the one in the newest email.");
    } catch (e) {
      props.setError(problem(e));
    } finally {
      setResending(false);
    }
  };
  return (
    <form className="auth-step" onSubmit={submit}>
      <h1>Check your email</h1>
      <p className="auth-lead">
        We've sent a 6-digit code to {props.email}. Enter it to confirm your email and create your account. It is
        valid for 15 minutes. If this email already has an account, the email tells you how to sign in instead.
      </p>
      <CodeField id="auth-signup-code" label="Code from the email" value={code} onChange={setCode} focus />
      <ErrorAlert error={props.error} />
      <Note text={note} />
      <button type="submit" className="btn btn-primary" disabled={props.busy || !isSixDigits(code)}>
        {props.busy ? "Please wait…" : "Confirm and create account"}
      </button>
      <p className="auth-switch">
        No email? Check your spam folder, or{" "}
        <button type="button" className="btn-link" disabled={props.busy || resending} onClick={resend}>
          Send a new code
        </button>
      </p>
      <button type="button" className="btn-link auth-inline" disabled={props.busy} onClick={props.onDifferentEmail}>
        Use a different email
      </button>
    </form>
  );
}

function ResetPassword(props: { from: string; onBack: () => void; onReset: (email: string) => void }) {
  const [email, setEmail] = useState(props.from);
  const [stage, setStage] = useState<"ask" | "set">("ask");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [again, setAgain] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const send = async (thenNote: boolean) => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      await forgotPassword(email.trim());
      setStage("set");
      if (thenNote) setNote("We've sent a new code. Use the one in the newest email.");
    } catch (e) {
      setError(problem(e).message);
    } finally {
      setBusy(false);
    }
  };
  const change = async (e: FormEvent) => {
    e.preventDefault();
    const first = password;
    const second = again;
    setPassword("");
    setAgain("");
    setNote(null);
    if (first.length < MIN_NEW_PASSWORD) return setError("Choose a password of at least 8 characters.");
    if (first !== second) return setError("The two passwords are different.");
    setBusy(true);
    setError(null);
    try {
      await resetPassword(email.trim(), code, first);
      props.onReset(email.trim());
    } catch (err) {
      setError(problem(err).message);
    } finally {
      setBusy(false);
    }
  };

  const back = (
    <button type="button" className="btn-link auth-inline" onClick={props.onBack}>
      Back to sign in
    </button>
  );
  if (stage === "ask") {
    return (
      <form
        className="auth-step"
        onSubmit={(e) => {
          e.preventDefault();
          void send(false);
        }}
      >
        <h1>Reset your password</h1>
        <p className="auth-lead">Enter your email and we'll send you a 6-digit code to set a new password.</p>
        <div className="field">
          <label htmlFor="reset-email">Email</label>
          <input
            id="reset-email"
            className="input"
            type="email"
            required
            autoComplete="email"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </div>
        <ErrorAlert error={error} />
        <button type="submit" className="btn btn-primary" disabled={busy}>
          {busy ? "Sending…" : "Send code"}
        </button>
        {back}
      </form>
    );
  }
  return (
    <form className="auth-step" onSubmit={change}>
      <h1>Check your email</h1>
      <p className="auth-lead">
        If an account exists for {email.trim()}, we've sent a 6-digit code to it. It is valid for 15 minutes.
      </p>
      <CodeField id="reset-code" label="Code from the email" value={code} onChange={setCode} focus />
      <div className="field">
        <label htmlFor="reset-password">New password</label>
        <input
          id="reset-password"
          className="input"
          type="password"
          required
          autoComplete="new-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <p className="field-help">
          At least 8 characters. The new password is for every Orbelen app you sign in to with this email, and signs you
          out on your other devices.
        </p>
      </div>
      <div className="field">
        <label htmlFor="reset-again">New password again</label>
        <input
          id="reset-again"
          className="input"
          type="password"
          required
          autoComplete="new-password"
          value={again}
          onChange={(e) => setAgain(e.target.value)}
        />
      </div>
      <ErrorAlert error={error} />
      <Note text={note} />
      <button type="submit" className="btn btn-primary" disabled={busy || !isSixDigits(code)}>
        {busy ? "Please wait…" : "Change password"}
      </button>
      <p className="auth-switch">
        No email?{" "}
        <button type="button" className="btn-link" disabled={busy} onClick={() => void send(true)}>
          Send a new code
        </button>
      </p>
      {back}
    </form>
  );
}

/** The page for everything before a person is signed in. */
export function AuthScreen(props: { initialMode?: AuthMode; onDone: () => void; onCancel: () => void }) {
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<Problem | null>(null);
  const [busy, setBusy] = useState(false);
  const [resetFrom, setResetFrom] = useState<string | null>(null);
  const [afterReset, setAfterReset] = useState<AfterReset | null>(null);
  const [signUpEmail, setSignUpEmail] = useState<string | null>(null);
  // Remounts the password step when it must start afresh (after a reset or a given-up sign-up).
  const [passwordKey, setPasswordKey] = useState(0);

  useEffect(() => {
    let alive = true;
    getAccountStatus().then(
      (s) => alive && setStatus(s),
      (e) => alive && setLoadError(problem(e).message),
    );
    return () => {
      alive = false;
    };
  }, []);

  const step = (command: () => Promise<AccountStatus>) =>
    act(command, {
      setBusy,
      setError,
      setStatus,
      onSignedIn: props.onDone,
      refreshOnFailure: true,
    });

  const waiting = status?.mfaPending ? "mfa" : status?.signUpPending ? "signUp" : null;
  const leave = () => {
    if (waiting === "mfa") cancelSignInCode().catch(ignore);
    else if (waiting === "signUp") cancelSignUp().catch(ignore);
    props.onCancel();
  };

  let body: ReactNode;
  if (!status) body = loadError ? <ErrorAlert error={loadError} /> : <p className="auth-lead">Loading…</p>;
  else if (!status.available) body = <p className="auth-lead">Accounts are not available in this version.</p>;
  else if (status.mfaPending)
    body = <CodeStep busy={busy} error={error} onVerify={(code) => void step(() => verifySignInCode(code))} />;
  else if (status.signUpPending)
    body = (
      <ConfirmEmailStep
        email={status.signUpPending}
        busy={busy}
        error={error}
        setError={setError}
        onConfirm={(code) => void step(() => confirmSignUp(code))}
        onDifferentEmail={() => {
          setError(null);
          setPasswordKey((k) => k + 1);
          void step(() => cancelSignUp());
        }}
      />
    );
  else if (resetFrom !== null)
    body = (
      <ResetPassword
        from={resetFrom}
        onBack={() => setResetFrom(null)}
        onReset={(email) => {
          setResetFrom(null);
          setError(null);
          setSignUpEmail(null);
          setAfterReset({ email, notice: "Your password has been changed. Sign in with your new password." });
          setPasswordKey((k) => k + 1);
        }}
      />
    );
  else
    body = (
      <PasswordStep
        key={passwordKey}
        status={status}
        initialMode={props.initialMode ?? "signIn"}
        signUpEmail={signUpEmail}
        afterReset={afterReset}
        busy={busy}
        error={error}
        setError={setError}
        onSwitch={() => setAfterReset(null)}
        onForgot={(email) => {
          setError(null);
          setAfterReset(null);
          setResetFrom(email);
        }}
        onSubmit={(create, email, password, name) => {
          setSignUpEmail(create ? email.trim() : null);
          void step(() => (create ? signUp(email, password, name.trim()) : signIn(email, password)));
        }}
      />
    );

  return (
    <section className="screen auth-screen" data-screen="sign-in">
      <div className="auth-panel">
        <div className="auth-brand">
          <AppMark size={40} />
          <span>{PRODUCT_NAME}</span>
        </div>
        {body}
        <button type="button" className="btn-link auth-leave" onClick={leave}>
          {waiting ? "Cancel and go back" : "Not now"}
        </button>
      </div>
    </section>
  );
}

export default AuthScreen;
