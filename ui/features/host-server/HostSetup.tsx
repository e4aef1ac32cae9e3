import { type ReactNode, useEffect, useId, useRef, useState } from "react";
import { withoutEngineName } from "../../shared/brand";
import { enableAlwaysOn, listHostAddresses, previewServerCommand, startServer } from "../../shared/ipc/ipc";
import type { HostAddress, HostSnapshot } from "../../shared/records";
import { messageOf } from "../../shared/run/startAndFollow";
import { Alert } from "../../shared/ui/Alert";
import { DEFAULT_FORM, parsePort, STOP_LABELS, toHostConfig, type HostForm, type StopChoice } from "./hostForm";
import { useHostStore } from "./hostStore";
import { alwaysOnNote, describeFailure } from "./hostText";
import { FIREWALL_HEADING, SETUP_FIREWALL_ALWAYS_ON, SETUP_FIREWALL_APP_OPEN } from "./linuxWording";

const LOOPBACK = "127.0.0.1";

function Outcome({ snapshot }: { snapshot: HostSnapshot }) {
  if (snapshot.state === "failed" && snapshot.failure) {
    const f = describeFailure(snapshot.failure);
    return <Alert title={f.title}>{f.detail}</Alert>;
  }
  if (snapshot.state !== "stopped") return null;
  if (snapshot.stopReason === "oneTestDone")
    return <p role="status">The server stopped after one test, as you asked.</p>;
  if (snapshot.stopReason === "timeUp")
    return <p role="status">The server stopped because the time you chose ran out.</p>;
  return null;
}

/** Asks the core for the command of each new configuration; a late answer for an older one is dropped. */
function usePreview(key: string, ask: (() => Promise<string[]>) | null): string | null {
  const [answer, setAnswer] = useState<{ key: string; text: string } | null>(null);
  const latest = useRef(key);
  useEffect(() => {
    latest.current = key;
    if (!ask) return;
    ask().then(
      (words) => latest.current === key && setAnswer({ key, text: words.join(" ") }),
      () => latest.current === key && setAnswer(null),
    );
    // `key` stands for everything `ask` sends
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return ask && answer?.key === key ? answer.text : null;
}

function KeepRunningSwitch(props: { on: boolean; disabled: boolean; onToggle: () => void; describedBy: string }) {
  const { on, disabled, onToggle } = props;
  return (
    <button
      type="button"
      role="switch"
      className="host-switch"
      aria-checked={on}
      aria-describedby={props.describedBy}
      disabled={disabled}
      onClick={onToggle}
    >
      <span>Keep running after restarts</span>
      <span className="host-switch-track" aria-hidden="true" />
      <span className="host-switch-word" aria-hidden="true">
        {on ? "On" : "Off"}
      </span>
    </button>
  );
}

export function HostSetup({ banner }: { banner?: ReactNode }) {
  const snapshot = useHostStore((s) => s.snapshot);
  const alwaysOn = useHostStore((s) => s.alwaysOn);
  const alwaysOnFailed = useHostStore((s) => s.alwaysOnFailed);
  const refreshAlwaysOn = useHostStore((s) => s.refreshAlwaysOn);
  const [form, setForm] = useState<HostForm>(DEFAULT_FORM);
  // Untouched, the switch is on wherever the service can be used.
  const [switchChoice, setSwitchChoice] = useState<boolean | null>(null);
  const [addresses, setAddresses] = useState<HostAddress[]>([]);
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  const ids = { port: useId(), listen: useId(), stop: useId(), note: useId() };

  useEffect(() => {
    let alive = true;
    listHostAddresses().then(
      (list) => alive && setAddresses(list),
      () => alive && setAddresses([]),
    );
    void useHostStore.getState().refreshAlwaysOn();
    return () => {
      alive = false;
    };
  }, []);

  const available = alwaysOn?.available === true;
  const keepRunning = available && (switchChoice ?? true);
  const stop: StopChoice = keepRunning && form.stop === "one" ? "manual" : form.stop;
  const config = toHostConfig({ ...form, stop });
  const port = parsePort(form.port);
  // A start before the service's answer could silently mean app-open only.
  const statusPending = alwaysOn === null && !alwaysOnFailed;
  const canStart = config !== null && !starting && !statusPending;

  const previewKey = JSON.stringify([config, keepRunning]);
  const preview = usePreview(previewKey, config ? () => previewServerCommand(config, keepRunning) : null);

  const start = async () => {
    if (!config || !canStart) return;
    setStarting(true);
    setStartError(null);
    try {
      if (keepRunning) {
        await enableAlwaysOn(config);
        // The server now belongs to the service; follow it there.
        await useHostStore
          .getState()
          .follow()
          .catch(() => useHostStore.setState({ followLost: true }));
      } else {
        await startServer(config);
      }
    } catch (e) {
      setStartError(withoutEngineName(messageOf(e)));
    }
    setStarting(false);
  };

  const stopChoices = (Object.keys(STOP_LABELS) as StopChoice[]).filter((c) => !(keepRunning && c === "one"));

  return (
    <section className="screen host-setup" data-screen="host-server">
      {banner}
      <h1>Host a server</h1>
      <p className="muted">Turn this computer into a test server so another device can test against it.</p>
      <Outcome snapshot={snapshot} />
      {startError !== null ? <Alert title="The server could not start">{startError}</Alert> : null}

      <div className="card host-form">
        <div className="host-grid">
          <div className="field">
            <label htmlFor={ids.port}>Port</label>
            <input
              id={ids.port}
              className="input"
              inputMode="numeric"
              autoComplete="off"
              value={form.port}
              aria-invalid={port === null ? true : undefined}
              onChange={(e) => setForm({ ...form, port: e.target.value })}
            />
            {port === null ? (
              <p className="field-help field-error" role="alert">
                Choose a port between 1 and 65535.
              </p>
            ) : (
              <p className="field-help">Test servers normally use 5201.</p>
            )}
          </div>
          <div className="field">
            <label htmlFor={ids.listen}>Listen on</label>
            <select
              id={ids.listen}
              className="input"
              value={form.listenOn}
              onChange={(e) => setForm({ ...form, listenOn: e.target.value })}
            >
              <option value="all">All networks</option>
              {addresses.map((a) => (
                <option key={a.address} value={a.address}>
                  {`${a.name} (${a.address})`}
                </option>
              ))}
              <option value={LOOPBACK}>This computer only (127.0.0.1)</option>
            </select>
            <p className="field-help">Which network other devices will reach you on.</p>
          </div>
          <div className="field">
            <label htmlFor={ids.stop}>Stop the server</label>
            <select
              id={ids.stop}
              className="input"
              value={stop}
              onChange={(e) => setForm({ ...form, stop: e.target.value as StopChoice })}
            >
              {stopChoices.map((c) => (
                <option key={c} value={c}>
                  {STOP_LABELS[c]}
                </option>
              ))}
            </select>
            <p className="field-help">
              {keepRunning
                ? "Closing the window or choosing Exit from the tray does not stop it."
                : "Closing the window keeps it running in the tray. Choosing Exit from the tray stops it."}
            </p>
          </div>
        </div>

        <div className="host-keep">
          <KeepRunningSwitch
            on={keepRunning}
            disabled={!available}
            onToggle={() => setSwitchChoice(!keepRunning)}
            describedBy={ids.note}
          />
          <p id={ids.note} className="field-help">
            {alwaysOnNote(alwaysOn, keepRunning, port, alwaysOnFailed)}
          </p>
          {alwaysOn === null && alwaysOnFailed ? (
            <button type="button" className="btn-link" onClick={() => void refreshAlwaysOn()}>
              Check again
            </button>
          ) : null}
        </div>

        <div className="host-firewall">
          <h2>{FIREWALL_HEADING}</h2>
          <p className="muted">{keepRunning ? SETUP_FIREWALL_ALWAYS_ON : SETUP_FIREWALL_APP_OPEN}</p>
        </div>

        {preview !== null ? (
          <div className="code-box host-command" data-command="">
            cmd: {preview}
          </div>
        ) : null}

        <div className="host-actions">
          <button type="button" className="btn btn-primary" disabled={!canStart} onClick={() => void start()}>
            {starting ? "Starting…" : "Start Server"}
          </button>
        </div>
      </div>
      <p className="notice">The server handles one test at a time. Anyone who can reach this port can run a test while it is on.</p>
    </section>
  );
}
