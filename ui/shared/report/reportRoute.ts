// The route section of the report: the path to the server in words and rows, from the route
// stored with the run. Kept in one function so the report reads the same texts as the route card.
import { namesEngine } from "../brand";
import type { Hop, Route } from "../records";

export const JUMP_MS = 20;
export const ROUTE_NOTE =
  "Routers often answer these checks slowly or not at all, because they put forwarding real traffic first. A gap, or a hop slower than the ones after it, is usually harmless; a rise that carries on to the end is real delay.";

export interface ReportRoute {
  summary: string;
  rows: [string, string][];
  note: string;
}

/** Below 10 ms one decimal, else whole milliseconds; halves go up. */
export function routeMs(ms: number): string {
  // The nudge keeps a half that binary floating point stores a hair low going up.
  if (ms < 10) return (Math.round(ms * 10 + 1e-9) / 10).toFixed(1);
  return String(Math.round(ms + 1e-9));
}

export function hopName(hop: Hop): string {
  if (hop.address === null) return "No answer";
  if (hop.name && !namesEngine(hop.name)) return `${hop.name} (${hop.address})`;
  return hop.address;
}

export function hopTime(hop: Hop): string {
  return hop.avgMs === null ? "—" : `${routeMs(hop.avgMs)} ms`;
}

export function hopLoss(hop: Hop): number {
  if (hop.sent === 0) return 0;
  return Math.round(((hop.sent - hop.received) / hop.sent) * 100);
}

/** Per hop, its rise over the previous answering hop when that is at least JUMP_MS, else null. */
export function jumps(hops: readonly Hop[]): (number | null)[] {
  let reference = 0;
  return hops.map((h) => {
    if (h.avgMs === null) return null;
    const rise = h.avgMs - reference;
    reference = h.avgMs;
    return rise >= JUMP_MS ? rise : null;
  });
}

export function routeSummary(route: Route, place: string): string {
  const n = route.hops.length;
  const hops = `${n} ${n === 1 ? "hop" : "hops"}`;
  if (!route.reached)
    return `The route was followed for ${hops}. After that the routers on the way stopped answering, which is common and does not mean the test was affected.`;
  const last = [...route.hops].reverse().find((h) => h.avgMs !== null);
  const time = last ? `, about ${routeMs(last.avgMs!)} ms there and back` : "";
  return `Data takes ${hops} to reach ${place}${time}.`;
}

export function endsOnlySummary(place: string, latencyMs: number | null): string {
  const time = latencyMs === null ? "" : `: about ${routeMs(latencyMs)} ms there and back, measured during the test`;
  return `Only the two ends of the route to ${place} are known${time}.`;
}

export function routeRows(route: Route | null, place: string, latencyMs: number | null): [string, string][] {
  const rows: [string, string][] = [];
  const hops = route?.hops ?? [];
  const rises = jumps(hops);
  hops.forEach((hop, i) => {
    const extras: string[] = [];
    const rise = rises[i];
    if (rise !== null) extras.push(`+${routeMs(rise)} ms`);
    if (hop.address !== null && hopLoss(hop) > 0) extras.push(`${hopLoss(hop)}% no answer`);
    const value = extras.length ? `${hopTime(hop)} (${extras.join(", ")})` : hopTime(hop);
    rows.push([`${hop.ttl}.  ${hopName(hop)}`, value]);
  });
  if (!route || !route.reached) {
    rows.push(["…  Routers that did not answer", "—"]);
    rows.push([place, latencyMs === null ? "—" : `${routeMs(latencyMs)} ms (measured during the test)`]);
  }
  return rows;
}

/** The report's route section: always present, with the two ends when nothing was traced. */
export function reportRoute(route: Route | null, place: string, latencyMs: number | null): ReportRoute {
  return {
    summary: route ? routeSummary(route, place) : endsOnlySummary(place, latencyMs),
    rows: routeRows(route, place, latencyMs),
    note: ROUTE_NOTE,
  };
}
