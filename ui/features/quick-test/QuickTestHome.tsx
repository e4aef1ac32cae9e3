import { useCallback, useEffect, useId, useMemo, useState } from "react";
import type { QuickProtocol, Server, ServerGroup, TestRequest } from "../../shared/records";
import { HELP } from "../../shared/help/helpText";
import { listServers, probeServers, startRun } from "../../shared/servers/commands";
import { quickTestTier } from "../../shared/servers/listedSupport";
import { messageOf } from "../../shared/run/startAndFollow";
import { useRunStore } from "../../shared/run/runStore";
import { Alert } from "../../shared/ui/Alert";
import { Icon } from "../../shared/ui/Icon";
import { InfoTip } from "../../shared/ui/InfoTip";
import { LocationSelect } from "./LocationSelect";
import { AUTOMATIC, latencyMap, locations, type Latencies } from "./locations";
import {
  AUTOMATIC_CANDIDATES,
  aboutHowLong,
  DATA_LIMITS,
  dataUseText,
  DEFAULT_DURATION,
  DURATIONS,
  NO_LIMITS,
  PROTOCOL_HELP,
  PROTOCOLS,
  showsLongTestWarning,
  SPEED_LIMITS,
  WHAT_IT_CHECKS,
  type Choice,
  type QuickLimitChoice,
} from "./quickDuration";
import "./quickTest.css";

const NONE: Latencies = new Map();

/**
 * The Quick Test's request: the chosen location's servers, or the best few for Automatic.
 * The core orders this list again when the run starts (sort_targets_by_latency, quick_test_tier).
 */
export function buildQuickTestRequest(
  servers: readonly Server[],
  groups: readonly ServerGroup[],
  choice: string,
  latencies: Latencies = NONE,
  duration = DEFAULT_DURATION,
  protocol: QuickProtocol = "both",
  limits: QuickLimitChoice = NO_LIMITS,
): TestRequest {
  const locs = locations(servers, groups, latencies);
  const chosen = choice === AUTOMATIC ? undefined : locs.find((l) => l.id === choice);
  let targets: Server[];
  if (chosen) {
    targets = [...chosen.members];
  } else {
    const best = servers.reduce((b, s) => Math.min(b, quickTestTier(s, protocol)), Infinity);
    const scored = locs
      .map((loc, position) => {
        const kept = loc.members.filter((m) => quickTestTier(m, protocol) <= best);
        const score = kept.reduce((b, m) => Math.min(b, latencies.get(m.id) ?? Infinity), Infinity);
        return { kept, score, position };
      })
      .filter((l) => l.kept.length > 0)
      .sort((a, b) => (a.score === b.score ? a.position - b.position : a.score < b.score ? -1 : 1));
    targets = scored.slice(0, AUTOMATIC_CANDIDATES).flatMap((l) => l.kept);
  }
  const quick: NonNullable<TestRequest["quick"]> = { durationSeconds: duration, protocol };
  // A UDP-only test never carries a limit, even one chosen before switching to UDP.
  if (protocol !== "udp") {
    if (limits.dataLimitMb !== null) quick.dataLimitMb = limits.dataLimitMb;
    if (limits.speedLimitMbps !== null) quick.speedLimitMbps = limits.speedLimitMbps;
  }
  return {
    mode: "simple",
    automatic: !chosen,
    targets,
    options: {},
    password: null,
    rawLogPath: null,
    quick,
  };
}

type ListState =
  | { status: "loading" }
  | { status: "ready"; servers: Server[]; groups: ServerGroup[] }
  | { status: "error"; message: string };

const EMPTY_SERVERS: Server[] = [];
const EMPTY_GROUPS: ServerGroup[] = [];

function Setting<T>(props: {
  label: string;
  topic: string;
  help: string;
  choices: readonly Choice<T>[];
  value: T;
  onChange: (v: T) => void;
  below: string;
}) {
  const id = useId();
  const index = Math.max(
    0,
    props.choices.findIndex((c) => c.value === props.value),
  );
  return (
    <div className="field quick-field">
      <div className="field-label">
        <label htmlFor={id}>{props.label}</label> <InfoTip topic={props.topic} text={props.help} />
      </div>
      <select
        id={id}
        className="input"
        value={String(index)}
        onChange={(e) => props.onChange(props.choices[Number(e.target.value)].value)}
      >
        {props.choices.map((c, i) => (
          <option key={i} value={String(i)}>
            {c.label}
          </option>
        ))}
      </select>
      <p className="field-help">{props.below}</p>
    </div>
  );
}

export function QuickTestHome({
  startDisabled,
  onUseCustomServer,
}: {
  startDisabled: boolean;
  onUseCustomServer?: () => void;
}) {
  const [list, setList] = useState<ListState>({ status: "loading" });
  const [choice, setChoice] = useState<string>(AUTOMATIC);
  const [duration, setDuration] = useState(DEFAULT_DURATION);
  const [protocol, setProtocol] = useState<QuickProtocol>("both");
  const [dataLimitMb, setDataLimit] = useState<number | null>(null);
  const [speedLimitMbps, setSpeedLimit] = useState<number | null>(null);
  const [latencies, setLatencies] = useState<Latencies>(NONE);
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);

  const fetchList = useCallback(() => {
    listServers().then(
      (l) => setList({ status: "ready", servers: l.servers, groups: l.groups }),
      (e) => setList({ status: "error", message: messageOf(e) }),
    );
  }, []);
  // The first load starts from the initial "loading" state; Try again shows it anew.
  useEffect(fetchList, [fetchList]);
  const load = useCallback(() => {
    setList({ status: "loading" });
    fetchList();
  }, [fetchList]);

  const measure = useCallback(() => {
    probeServers().then(
      (pairs) => setLatencies(latencyMap(pairs)),
      () => {},
    );
  }, []);

  const servers = list.status === "ready" ? list.servers : EMPTY_SERVERS;
  const groups = list.status === "ready" ? list.groups : EMPTY_GROUPS;
  const limits = useMemo(() => ({ dataLimitMb, speedLimitMbps }), [dataLimitMb, speedLimitMbps]);
  const canStart = list.status === "ready" && list.servers.length > 0 && !starting && !startDisabled;

  const start = async () => {
    setStarting(true);
    setStartError(null);
    try {
      const id = await startRun(buildQuickTestRequest(servers, groups, choice, latencies, duration, protocol, limits));
      await useRunStore.getState().follow(id);
    } catch (e) {
      setStartError(messageOf(e));
    }
    setStarting(false);
  };

  return (
    <div className="quick-home">
      <h1 className="hero">How is your connection?</h1>
      <p className="hero-sub muted">
        One click checks {WHAT_IT_CHECKS[protocol]} in {aboutHowLong(duration, protocol)}.
      </p>
      <button type="button" className="btn btn-primary start" disabled={!canStart} onClick={start}>
        {starting ? "Starting…" : "Start Test"}
      </button>

      {list.status === "error" ? (
        <div className="alert quick-alert" role="alert">
          <strong>We could not load the server list</strong>
          <span>{list.message}</span>{" "}
          <button type="button" className="btn-link" onClick={load}>
            Try again
          </button>
        </div>
      ) : null}
      {list.status === "ready" && list.servers.length === 0 ? (
        <Alert title="No test servers are available" className="quick-alert">
          Use a custom server instead, or try again later.
        </Alert>
      ) : null}
      {startError !== null ? <Alert title="The test could not start" className="quick-alert">{startError}</Alert> : null}

      <div className="quick-settings">
        <LocationSelect
          servers={servers}
          groups={groups}
          latencies={latencies}
          value={choice}
          onChange={setChoice}
          onOpen={measure}
        />
        <Setting
          label="Protocol"
          topic="Protocol"
          help={HELP.protocol}
          choices={PROTOCOLS}
          value={protocol}
          onChange={setProtocol}
          below={PROTOCOL_HELP[protocol]}
        />
        <Setting
          label="Test duration"
          topic="Test duration"
          help={HELP.duration}
          choices={DURATIONS}
          value={duration}
          onChange={setDuration}
          below={protocol === "udp" ? "How long stability is checked." : "Applies to download and upload."}
        />
        {protocol !== "udp" ? (
          <>
            <Setting
              label="Data limit"
              topic="Data limit"
              help={HELP.dataLimit}
              choices={DATA_LIMITS}
              value={dataLimitMb}
              onChange={setDataLimit}
              below="Stops at the data or the time, whichever comes first."
            />
            <Setting
              label="Speed limit"
              topic="Speed limit"
              help={HELP.speedLimit}
              choices={SPEED_LIMITS}
              value={speedLimitMbps}
              onChange={setSpeedLimit}
              below={speedLimitMbps === null ? "As fast as your line allows." : "Results cannot read above this."}
            />
          </>
        ) : null}
      </div>

      <p className="quick-data" role="status">
        {dataUseText(duration, protocol, limits)} <InfoTip topic="data use" text={HELP.dataUse} />
      </p>
      {showsLongTestWarning(duration, protocol, limits) ? (
        <p className="quick-warning">
          <Icon name="warning" size={16} />
          A long test moves a lot of data. Avoid it on a metered or satellite link, or set a data limit.
        </p>
      ) : null}
      {onUseCustomServer ? (
        <p className="quick-custom muted">
          Know your server address?{" "}
          <button type="button" className="btn-link" onClick={onUseCustomServer}>
            Use a custom server
          </button>
        </p>
      ) : null}
    </div>
  );
}
