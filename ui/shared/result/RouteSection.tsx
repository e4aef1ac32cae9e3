// The result's card "Route to the server": the hook that traces once per finished run, the card,
// and the path from this computer to the server.
import { useCallback, useEffect, useRef, useState } from "react";
import { HELP } from "../help/helpText";
import { isCommandError, traceRoute } from "../ipc/ipc";
import type { Hop, Route } from "../records";
import { InfoTip } from "../ui/InfoTip";
import { endsOnlySummary, formatMs, hopLoss, hopName, hopTime, jumps, ROUTE_NOTE, routeSummary } from "../route/routeText";
import "./route.css";

export type RouteStatus =
  | { kind: "none" }
  | { kind: "tracing" }
  | { kind: "ready"; route: Route }
  | { kind: "unavailable"; message: string };

const startOf = (stored: Route | null): RouteStatus => (stored ? { kind: "ready", route: stored } : { kind: "none" });

export function useRoute(runId: string | null, stored: Route | null, traceNow: boolean) {
  const [status, setStatus] = useState<RouteStatus>(() => startOf(stored));
  const started = useRef<string | null>(null);
  const shown = useRef(runId);
  const [shownRun, setShownRun] = useState(runId);

  // A newer run in the same card: the older run's answer no longer belongs here.
  if (shownRun !== runId) {
    setShownRun(runId);
    setStatus(startOf(stored));
  }

  const trace = useCallback(async () => {
    if (!runId) return;
    const id = runId;
    setStatus({ kind: "tracing" });
    try {
      const route = await traceRoute(id);
      if (shown.current === id) setStatus({ kind: "ready", route });
    } catch (e) {
      if (shown.current !== id) return;
      setStatus({ kind: "unavailable", message: isCommandError(e) ? e.message : "The route could not be traced." });
    }
  }, [runId]);

  useEffect(() => {
    shown.current = runId;
    if (stored) return;
    if (traceNow && runId && started.current !== runId) {
      started.current = runId;
      void trace();
    }
  }, [runId, stored, traceNow, trace]);

  // A kept route is shown as it is; only a run without one is traced.
  const shownStatus: RouteStatus = stored ? { kind: "ready", route: stored } : status;
  return { status: shownStatus, trace };
}

function Bar({ ms, slowest }: { ms: number; slowest: number }) {
  return (
    <span className="route-track" aria-hidden="true">
      <span className="route-fill" style={{ width: `${Math.max(2, (ms / slowest) * 100)}%` }} />
    </span>
  );
}

function slowestOf(route: Route | null, latencyMs: number | null): number {
  let slowest = Math.max(1, latencyMs ?? 0);
  for (const h of route?.hops ?? []) slowest = Math.max(slowest, h.maxMs ?? h.avgMs ?? 0);
  return slowest;
}

function HopRow({ hop, isServer, rise, place, slowest }: { hop: Hop; isServer: boolean; rise: number | null; place: string; slowest: number }) {
  const silent = hop.address == null;
  const className = [silent ? "is-silent" : "", rise != null ? "is-jump" : ""].filter(Boolean).join(" ") || undefined;
  return (
    <tr className={className}>
      <td className="route-hop">
        <span className={isServer ? "route-stop is-end" : "route-stop"} aria-hidden="true" />
        {hop.ttl}
      </td>
      <td className="route-router">
        {isServer ? <strong>{place}: </strong> : null}
        {silent ? <span title="This router did not answer">*</span> : hopName(hop)}
      </td>
      <td className="route-time">
        {hop.avgMs != null ? <Bar ms={hop.avgMs} slowest={slowest} /> : null}
        {hopTime(hop)}
        {hop.minMs != null && hop.maxMs != null && hop.received > 1 ? (
          <span className="route-small muted">{` (${formatMs(hop.minMs)}–${formatMs(hop.maxMs)})`}</span>
        ) : null}
        {rise != null ? <span className="route-rise">{`+${formatMs(rise)} ms here`}</span> : null}
      </td>
      <td className="route-num">{silent ? "—" : `${hopLoss(hop)}%`}</td>
    </tr>
  );
}

export function RoutePath({ route, place, latencyMs, traced }: { route: Route | null; place: string; latencyMs: number | null; traced: boolean }) {
  const hops = route?.hops ?? [];
  const rises = jumps(hops);
  const slowest = slowestOf(route, latencyMs);
  const open = !route || !route.reached;
  const gap = hops.length > 0 ? "More routers that did not answer" : traced ? "Routers on the way did not answer" : "Routers on the way (not traced)";
  return (
    <table className="route-path">
      <caption className="sr-only">Each hop on the route, nearest first</caption>
      <thead>
        <tr>
          <th scope="col">
            Hop <InfoTip topic="hops" text={HELP.hop} />
          </th>
          <th scope="col">Router</th>
          <th scope="col">
            Time <InfoTip topic="hop time" text={HELP.hopTime} />
          </th>
          <th scope="col" className="route-num">
            No answer <InfoTip topic="no answer" text={HELP.hopNoAnswer} />
          </th>
        </tr>
      </thead>
      <tbody>
        <tr>
          <td className="route-hop">
            <span className="route-stop is-end" aria-hidden="true" />
          </td>
          <td colSpan={3}>
            <strong>This computer</strong>
          </td>
        </tr>
        {hops.map((h, i) => (
          <HopRow
            key={`${h.ttl}-${i}`}
            hop={h}
            isServer={!!route?.reached && i === hops.length - 1}
            rise={rises[i]}
            place={place}
            slowest={slowest}
          />
        ))}
        {open ? (
          <>
            <tr className="is-silent">
              <td className="route-hop">
                <span className="route-stop" aria-hidden="true" />
              </td>
              <td colSpan={3} className="route-router route-gap">
                {gap}
              </td>
            </tr>
            <tr>
              <td className="route-hop">
                <span className="route-stop is-end" aria-hidden="true" />
              </td>
              <td className="route-router">
                <strong>{place}</strong>
              </td>
              <td className="route-time">
                {latencyMs != null ? (
                  <>
                    <Bar ms={latencyMs} slowest={slowest} />
                    {`${formatMs(latencyMs)} ms`}
                    <span className="route-small muted"> measured during the test</span>
                  </>
                ) : (
                  "—"
                )}
              </td>
              <td className="route-num">—</td>
            </tr>
          </>
        ) : null}
      </tbody>
    </table>
  );
}

export function RouteSection({ status, place, latencyMs, onTrace }: { status: RouteStatus; place: string; latencyMs: number | null; onTrace: () => void }) {
  const route = status.kind === "ready" ? status.route : null;
  return (
    <section className="card route-card" aria-label="Route to the server">
      <div className="route-card-head">
        <h2>Route to the server</h2>
        <InfoTip topic="the route" text={HELP.route} />
      </div>
      {status.kind === "tracing" ? (
        <p role="status">{`Tracing the route to ${place}…`}</p>
      ) : (
        <>
          <p className="muted">
            {route ? routeSummary(route, place) : endsOnlySummary(place, latencyMs)}
            {status.kind === "none" ? (
              <>
                {" "}
                <button type="button" className="btn-link" onClick={onTrace}>
                  Trace the route now
                </button>
              </>
            ) : null}
            {status.kind === "unavailable" ? (
              <>
                {" "}
                <span className="route-small">{status.message}</span>{" "}
                <button type="button" className="btn-link" onClick={onTrace}>
                  Try again
                </button>
              </>
            ) : null}
          </p>
          <RoutePath route={route} place={place} latencyMs={latencyMs} traced={status.kind !== "none"} />
          <p className="route-small muted">{ROUTE_NOTE}</p>
        </>
      )}
    </section>
  );
}
