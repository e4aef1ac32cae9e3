// The route's words and numbers, shared by the result card and the PDF report so both say the same.
import { namesEngine } from "../brand";
import type { Hop, Route } from "../records";

/** A rise from one answering hop to the next of at least this many milliseconds is called out. */
export const JUMP_MS = 20;

export const ROUTE_NOTE =
  "Routers often answer these checks slowly or not at all, because they put forwarding real traffic first. A gap, or a hop slower than the ones after it, is usually harmless; a rise that carries on to the end is real delay.";

/** Halves up on the decimal digits as written, not on the binary fraction. */
function roundTo(value: number, digits: number): number {
  const scale = 10 ** digits;
  return Math.round(Number((value * scale).toPrecision(12))) / scale;
}

export function formatMs(ms: number): string {
  return ms < 10 ? roundTo(ms, 1).toFixed(1) : String(roundTo(ms, 0));
}

export function hopName(hop: Hop): string {
  if (hop.address == null) return "No answer";
  if (hop.name && !namesEngine(hop.name)) return `${hop.name} (${hop.address})`;
  return hop.address;
}

export function hopTime(hop: Hop): string {
  return hop.avgMs == null ? "—" : `${formatMs(hop.avgMs)} ms`;
}

export function hopLoss(hop: Hop): number {
  if (hop.sent === 0) return 0;
  return Math.round(((hop.sent - hop.received) / hop.sent) * 100);
}

/** Per hop, its rise over the last answering hop (this computer at 0 ms first) when it is marked. */
export function jumps(hops: Hop[]): (number | null)[] {
  let reference = 0;
  return hops.map((h) => {
    if (h.avgMs == null) return null;
    const rise = h.avgMs - reference;
    reference = h.avgMs;
    return rise >= JUMP_MS ? rise : null;
  });
}

const hopWord = (n: number) => (n === 1 ? "hop" : "hops");

export function routeSummary(route: Route, place: string): string {
  const n = route.hops.length;
  if (!route.reached)
    return `The route was followed for ${n} ${hopWord(n)}. After that the routers on the way stopped answering, which is common and does not mean the test was affected.`;
  const last = [...route.hops].reverse().find((h) => h.avgMs != null);
  const time = last?.avgMs != null ? `, about ${formatMs(last.avgMs)} ms there and back` : "";
  return `Data takes ${n} ${hopWord(n)} to reach ${place}${time}.`;
}

export function endsOnlySummary(place: string, latencyMs: number | null): string {
  const time = latencyMs != null ? `: about ${formatMs(latencyMs)} ms there and back, measured during the test` : "";
  return `Only the two ends of the route to ${place} are known${time}.`;
}

export interface RouteRow {
  label: string;
  value: string;
}

/** Label and value pairs of the route for the PDF report. */
export function routeRows(route: Route | null, place: string, latencyMs: number | null): RouteRow[] {
  const rows: RouteRow[] = [];
  const hops = route?.hops ?? [];
  const rises = jumps(hops);
  hops.forEach((h, i) => {
    const extras: string[] = [];
    const rise = rises[i];
    if (rise != null) extras.push(`+${formatMs(rise)} ms`);
    if (h.address != null && hopLoss(h) > 0) extras.push(`${hopLoss(h)}% no answer`);
    rows.push({
      label: `${h.ttl}.  ${hopName(h)}`,
      value: extras.length ? `${hopTime(h)} (${extras.join(", ")})` : hopTime(h),
    });
  });
  if (!route || !route.reached) {
    rows.push({ label: "…  Routers that did not answer", value: "—" });
    rows.push({
      label: place,
      value: latencyMs != null ? `${formatMs(latencyMs)} ms (measured during the test)` : "—",
    });
  }
  return rows;
}
