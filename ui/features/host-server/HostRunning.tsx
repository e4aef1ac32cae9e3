import { type ReactNode, useEffect, useState } from "react";
import { withoutEngineName } from "../../shared/brand";
import { formatMbps } from "../../shared/chart/chartData";
import { listHostAddresses, stopServer } from "../../shared/ipc/ipc";
import type { HostAddress, HostDirection, HostSnapshot, SessionTest } from "../../shared/records";
import { messageOf } from "../../shared/run/startAndFollow";
import { Alert } from "../../shared/ui/Alert";
import { CopyButton } from "../../shared/ui/CopyButton";
import { Icon } from "../../shared/ui/Icon";
import { timeOfDay } from "../../shared/ui/timeOfDay";
import { ALWAYS_ON_LIMITS } from "./hostForm";
import { HostChart } from "./HostChart";
import { latestMbps } from "./hostSnapshot";
import { useHostStore } from "./hostStore";
import { clientVerb, connectAddresses } from "./hostText";
import {
  runningFirewallAppOpen,
  runningFirewallService,
  runningFirewallUnknown,
  STARTS_WITH_COMPUTER,
} from "./linuxWording";

const DEFAULT_PORT = 5201;

function heading(s: HostSnapshot): string {
  if (s.state === "starting") return "Starting your server";
  if (s.state === "restarting") return "Restarting your server";
  return "Your server is on";
}

/** Who holds the server: the background service, the app, or not known yet. */
type Owner = "service" | "app" | null;

function firewallText(owner: Owner, port: number): string {
  if (owner === "service") return runningFirewallService(port);
  if (owner === "app") return runningFirewallAppOpen(port);
  return runningFirewallUnknown(port);
}

function ConnectCard({ snapshot, addresses, owner }: { snapshot: HostSnapshot; addresses: HostAddress[]; owner: Owner }) {
  const port = snapshot.config?.port ?? DEFAULT_PORT;
  const bind = snapshot.config?.bindAddress ?? null;
  const body = () => {
    if (bind === "127.0.0.1")
      return (
        <p>
          This server listens on this computer only, so no other device can reach it. Use Custom Server here and enter
          127.0.0.1:{port}.
        </p>
      );
    const [first, ...more] = connectAddresses(bind, addresses).map((a) => `${a}:${port}`);
    return (
      <>
        {first ? (
          <div className="address-box host-address">
            <span className="address">{first}</span>
            <CopyButton text={first} label="Copy address" />
          </div>
        ) : (
          <p>
            This computer&apos;s address could not be found. Check that it is connected to a network, then look up its IPv4
            address and use port {port}.
          </p>
        )}
        {more.length > 0 ? <p className="muted">Also reachable at {more.join(", ")}.</p> : null}
        <p>On the other device, open Custom Server in this app and enter this address.</p>
        <p className="muted host-small">{firewallText(owner, port)}</p>
      </>
    );
  };
  return (
    <div className="card host-connect">
      <div className="host-card-head">
        <h2>Connect from the other device</h2>
      </div>
      {body()}
    </div>
  );
}

function statusPill(s: HostSnapshot): { word: string; tone: string } {
  if (s.state === "starting") return { word: "Starting", tone: "fair" };
  if (s.state === "restarting") return { word: "Restarting", tone: "fair" };
  if (s.active) return { word: "Test in progress", tone: "good" };
  return { word: "Waiting for a test", tone: "neutral" };
}

function rateUnit(direction: HostDirection): string {
  if (direction === "receiving") return "Mbps received";
  if (direction === "sending") return "Mbps sent";
  return "Mbps";
}

function ActivityCard({ snapshot }: { snapshot: HostSnapshot }) {
  const pill = statusPill(snapshot);
  const port = snapshot.config?.port ?? DEFAULT_PORT;
  const test = snapshot.active;
  return (
    <div className="card host-activity">
      <div className="host-card-head">
        <h2>Activity</h2>
        <span className={`pill pill-${pill.tone}`}>{pill.word}</span>
      </div>
      {test ? (
        <>
          <p>{`Client ${test.client} ${clientVerb(test.direction)}`}</p>
          <p className="host-rate">
            <span className="readout-number num">{formatMbps(latestMbps(snapshot))}</span>{" "}
            <span className="readout-unit">{rateUnit(test.direction)}</span>
          </p>
          <HostChart samples={snapshot.samples} />
        </>
      ) : snapshot.state === "listening" ? (
        <p className="muted">No test running. Start one from the other device, using port {port}.</p>
      ) : (
        <p className="muted">Waiting for the server to be ready.</p>
      )}
    </div>
  );
}

function finishedText(text: string): string {
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? "" : timeOfDay(new Date(ms));
}

function SessionsCard({ sessions }: { sessions: readonly SessionTest[] }) {
  const newestFirst = [...sessions].reverse();
  return (
    <div className="card host-sessions">
      <div className="host-card-head">
        <h2>Tests this session</h2>
      </div>
      {newestFirst.length === 0 ? (
        <p className="muted">No tests yet. They appear here as other devices connect.</p>
      ) : (
        <table className="table">
          <thead>
            <tr>
              <th scope="col">Client</th>
              <th scope="col">Finished</th>
              <th scope="col">Average</th>
              <th scope="col">Duration</th>
              <th scope="col">Result</th>
            </tr>
          </thead>
          <tbody>
            {newestFirst.map((t, i) => (
              <tr key={sessions.length - i}>
                <td>{t.client}</td>
                <td className="num">{finishedText(t.finishedAt)}</td>
                <td className="num">{`${formatMbps(t.averageBitsPerSecond / 1e6)} Mbps`}</td>
                <td className="num">{`${Math.max(1, Math.round(t.durationSeconds))} seconds`}</td>
                <td>{t.outcome === "completed" ? "Completed" : "Ended early"}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

export function HostRunning({ banner }: { banner?: ReactNode }) {
  const snapshot = useHostStore((s) => s.snapshot);
  const alwaysOn = useHostStore((s) => s.alwaysOn);
  const [addresses, setAddresses] = useState<HostAddress[]>([]);
  const [stopping, setStopping] = useState(false);
  const [stopError, setStopError] = useState<string | null>(null);
  const owner: Owner = alwaysOn ? (alwaysOn.serviceActive ? "service" : "app") : null;

  useEffect(() => {
    let alive = true;
    listHostAddresses().then(
      (list) => alive && setAddresses(list),
      () => alive && setAddresses([]),
    );
    return () => {
      alive = false;
    };
  }, []);

  const stop = async () => {
    setStopping(true);
    setStopError(null);
    try {
      await stopServer();
    } catch (e) {
      setStopError(withoutEngineName(messageOf(e)));
    }
    setStopping(false);
  };

  return (
    <section className="screen host-running" data-screen="host-server">
      {banner}
      <div className="host-head">
        <div>
          <h1>{heading(snapshot)}</h1>
          {owner === "service" ? (
            <p className="host-owner">
              <Icon name="check" size={16} />
              {STARTS_WITH_COMPUTER}
            </p>
          ) : owner === "app" ? (
            <p className="muted">Closing the window keeps it running in the tray. Choosing Exit from the tray stops it.</p>
          ) : null}
        </div>
        <button type="button" className="btn btn-danger" disabled={stopping} onClick={() => void stop()}>
          {stopping ? "Stopping…" : "Stop Server"}
        </button>
      </div>
      {stopError !== null ? <Alert title="The server could not be stopped">{stopError}</Alert> : null}
      {snapshot.state === "restarting" ? (
        <p className="notice" role="status">
          The server ended unexpectedly and is being started again. Restarts so far: {snapshot.restarts}.
        </p>
      ) : null}
      {owner === "service" ? (
        <p className="notice">
          {`The server cannot answer while this computer is asleep. It comes back when the computer wakes. ${ALWAYS_ON_LIMITS}`}
        </p>
      ) : null}
      {snapshot.warning ? <p className="notice host-warning">{withoutEngineName(snapshot.warning)}</p> : null}
      <div className="host-cards">
        <ConnectCard snapshot={snapshot} addresses={addresses} owner={owner} />
        <ActivityCard snapshot={snapshot} />
      </div>
      <SessionsCard sessions={snapshot.sessions} />
    </section>
  );
}
