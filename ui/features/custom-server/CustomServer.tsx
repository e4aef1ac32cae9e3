import { useId, useMemo, useState } from "react";
import { OPTION_REGISTRY } from "../../bindings/options";
import { messageOf, startAndFollow } from "../../shared/run/startAndFollow";
import { useOptionsCheck } from "../../shared/run/useOptionsCheck";
import { CopyButton } from "../../shared/ui/CopyButton";
import { Icon } from "../../shared/ui/Icon";
import { Segmented } from "../../shared/ui/Segmented";
import { optionErrorCopy, toRequest } from "../advanced-test/advancedModel";
import { loadSaved, remember, type SavedServer } from "./savedServers";
import "../advanced-test/advanced.css";
import { Alert, CORE_UNREACHABLE } from "../../shared/ui/Alert";

export type Measure = "download" | "upload" | "both";
export type CustomProtocol = "tcp" | "udp";
export const MEASURES = [
  { value: "download" as const, label: "Download" },
  { value: "upload" as const, label: "Upload" },
  { value: "both" as const, label: "Both" },
];
export const PROTOCOLS = [
  { value: "tcp" as const, label: "TCP" },
  { value: "udp" as const, label: "UDP" },
];
export const DURATIONS = [5, 10, 30, 60] as const;
export const DEFAULT_DURATION = 10;
export const MAX_LABEL = 60;

/** The engine options the three choices stand for. */
export function customOptions(measure: Measure, protocol: CustomProtocol, seconds: number): Record<string, string> {
  const o: Record<string, string> = { time: String(seconds) };
  if (measure === "download") o.reverse = "true";
  if (measure === "both") o.bidir = "true";
  if (protocol === "udp") o.udp = "true";
  return o;
}

export function CustomServer({ onMoreOptions, startDisabled }: { onMoreOptions?: () => void; startDisabled: boolean }) {
  const [host, setHost] = useState("");
  const [port, setPort] = useState("5201");
  const [label, setLabel] = useState("");
  const [save, setSave] = useState(true);
  const [measure, setMeasure] = useState<Measure>("download");
  const [protocol, setProtocol] = useState<CustomProtocol>("tcp");
  const [seconds, setSeconds] = useState<number>(DEFAULT_DURATION);
  const [hostLeft, setHostLeft] = useState(false);
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  // Read once per showing: a server remembered by a start is offered the next time.
  const [saved] = useState<SavedServer[]>(() => loadSaved());
  const ids = { host: useId(), port: useId(), label: useId(), duration: useId() };

  const options = useMemo(() => customOptions(measure, protocol, seconds), [measure, protocol, seconds]);
  const { check, lastCommand, unavailable } = useOptionsCheck(host, port, options);
  // Without a known operating system an unsupported option is said to be unavailable on this computer.
  const copy = check?.error ? optionErrorCopy(check.error, OPTION_REGISTRY, null) : null;
  const field = copy?.fields[0] ?? null;
  const hostWords = field === "host" && hostLeft ? copy!.words : null;
  const portWords = field === "port" ? copy!.words : null;
  const otherWords = copy && field !== "host" && field !== "port" ? copy.words : null;
  const canStart = check !== null && check.error === null && host.trim() !== "" && !starting && !startDisabled;

  const start = async () => {
    if (!canStart) return;
    setStarting(true);
    setStartError(null);
    try {
      await startAndFollow(toRequest(host, port, options, "custom", label));
      if (save) remember({ host: host.trim(), port: port.trim(), label: label.trim() });
    } catch (e) {
      setStartError(messageOf(e));
    }
    setStarting(false);
  };

  const choose = (s: SavedServer) => {
    setHost(s.host);
    setPort(s.port);
    setLabel(s.label);
    setHostLeft(false);
  };

  return (
    <div className="custom">
      <h1>Custom server</h1>
      <p className="muted">Test against a server you know the address of.</p>
      {saved.length > 0 ? (
        <div className="custom-saved" role="group" aria-label="Saved">
          <span className="field-label">Saved</span>
          {saved.map((s) => (
            <button key={`${s.host}:${s.port}`} type="button" className="chip" onClick={() => choose(s)}>
              {s.label || s.host}
            </button>
          ))}
        </div>
      ) : null}

      <div className="card custom-card">
        <div className="custom-address">
          <div className="field">
            <label htmlFor={ids.host}>Server address</label>
            <input
              id={ids.host}
              className="input"
              spellCheck={false}
              autoComplete="off"
              placeholder="hostname or IPv4/IPv6"
              value={host}
              aria-invalid={hostWords ? true : undefined}
              onChange={(e) => setHost(e.target.value)}
              onBlur={() => setHostLeft(true)}
            />
            {hostWords ? (
              <p className="field-help field-error" role="alert">
                {hostWords}
              </p>
            ) : null}
          </div>
          <div className="field custom-port">
            <label htmlFor={ids.port}>Port</label>
            <input
              id={ids.port}
              className="input"
              inputMode="numeric"
              autoComplete="off"
              value={port}
              aria-invalid={portWords ? true : undefined}
              onChange={(e) => setPort(e.target.value)}
            />
            {portWords ? (
              <p className="field-help field-error" role="alert">
                {portWords}
              </p>
            ) : null}
          </div>
        </div>
        <div className="field">
          <label htmlFor={ids.label}>Label (optional)</label>
          <input
            id={ids.label}
            className="input"
            maxLength={MAX_LABEL}
            placeholder="A name you will recognise, such as Lab switch"
            value={label}
            onChange={(e) => setLabel(e.target.value.slice(0, MAX_LABEL))}
          />
          <p className="field-help">Shown in results and History. Leave it blank to use the address.</p>
        </div>
        <Segmented legend="Measure" name="custom-measure" items={MEASURES} value={measure} onChange={setMeasure} />
        <Segmented
          legend="Protocol"
          name="custom-protocol"
          items={PROTOCOLS}
          value={protocol}
          onChange={setProtocol}
          help="TCP measures speed. UDP measures jitter and packet loss."
        />
        <div className="field custom-duration">
          <label htmlFor={ids.duration}>Duration</label>
          <select id={ids.duration} className="input" value={String(seconds)} onChange={(e) => setSeconds(Number(e.target.value))}>
            {DURATIONS.map((d) => (
              <option key={d} value={String(d)}>
                {d} seconds
              </option>
            ))}
          </select>
        </div>
        {otherWords ? (
          <p className="field-error" role="alert">
            {otherWords}
          </p>
        ) : null}
        {unavailable ? <Alert title="The address could not be checked">{CORE_UNREACHABLE}</Alert> : null}
        {startError !== null ? <Alert title="The test could not start">{startError}</Alert> : null}
        <div className="custom-actions">
          <button type="button" className="btn btn-primary start" disabled={!canStart} onClick={start}>
            <Icon name="play" size={18} />
            {starting ? "Starting…" : "Start Test"}
          </button>
          <label className="check-line">
            <input type="checkbox" checked={save} onChange={(e) => setSave(e.target.checked)} />
            Save this server
          </label>
          {onMoreOptions ? (
            <button type="button" className="btn-link" onClick={onMoreOptions}>
              More options
            </button>
          ) : null}
        </div>
      </div>

      <div className="card adv-command">
        <span className="field-label">Equivalent command</span>
        <code className="code-box" data-command>
          {lastCommand.join(" ")}
        </code>
        {lastCommand.length > 0 ? <CopyButton text={lastCommand.join(" ")} label="Copy command" /> : null}
      </div>
    </div>
  );
}
