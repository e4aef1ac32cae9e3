// The location model behind the chooser: the core's groups with their members, names and
// latencies, the searchable rows, and where the popup fits.
import type { Server, ServerGroup } from "../../shared/records";
import { serverAddress, serverName } from "../../shared/ui/serverName";

export const AUTOMATIC = "auto";
export const AUTOMATIC_NAME = "Automatic (best available)";

/** Server id to whole milliseconds; a server without an entry has no known latency. */
export type Latencies = ReadonlyMap<string, number>;

export interface Location {
  id: string;
  members: Server[];
  name: string;
  provider: string | null;
  latency: number | null;
  addresses: string[];
}

export interface Entry {
  id: string;
  name: string;
  latency: number | null;
  addresses: string[] | null;
  detail: string | null;
  haystack: string;
}

export function latencyMap(pairs: readonly (readonly [string, number])[]): Map<string, number> {
  const m = new Map<string, number>();
  for (const [id, ms] of pairs) if (Number.isFinite(ms)) m.set(id, Math.round(ms));
  return m;
}

function commonSponsor(members: Server[]): string | null {
  const first = members[0].sponsor ?? null;
  return members.every((m) => (m.sponsor ?? null) === first) ? first : null;
}

function smallestLatency(members: Server[], latencies: Latencies): number | null {
  let best: number | null = null;
  for (const m of members) {
    const v = latencies.get(m.id);
    if (v !== undefined && (best === null || v < best)) best = v;
  }
  return best;
}

/** One location per group that still has a listed member, in the core's order. */
export function locations(servers: readonly Server[], groups: readonly ServerGroup[], latencies: Latencies): Location[] {
  const byId = new Map<string, Server>();
  for (const s of servers) if (!byId.has(s.id)) byId.set(s.id, s);
  const out: Location[] = [];
  for (const g of groups) {
    const members = g.serverIds.map((id) => byId.get(id)).filter((s): s is Server => s !== undefined);
    if (!members.length) continue;
    out.push({
      id: g.id,
      members,
      name: serverName(members[0]),
      provider: commonSponsor(members),
      latency: smallestLatency(members, latencies),
      addresses: members.map(serverAddress),
    });
  }
  return out;
}

// ---- search ----

export function fold(text: string): string {
  return text.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
}

export function matches(haystack: string, query: string): boolean {
  const words = fold(query).split(/\s+/).filter((w) => w !== "");
  return words.every((w) => haystack.includes(w));
}

let regions: Intl.DisplayNames | null | undefined;

/** The English name of a two-letter region code, when the runtime knows one that differs. */
export function regionName(code: string): string | null {
  if (!/^[A-Za-z]{2}$/.test(code)) return null;
  if (regions === undefined) {
    try {
      regions = new Intl.DisplayNames(["en"], { type: "region" });
    } catch {
      regions = null;
    }
  }
  try {
    const name = regions?.of(code.toUpperCase());
    return name && name.toUpperCase() !== code.toUpperCase() ? name : null;
  } catch {
    return null;
  }
}

function haystackOf(loc: Location): string {
  const parts = [loc.name];
  for (const m of loc.members) {
    parts.push(m.label, m.city ?? "", m.sponsor ?? "", m.host, m.country ?? "");
    const region = m.country ? regionName(m.country.trim()) : null;
    if (region) parts.push(region);
  }
  return fold(parts.join(" "));
}

export const AUTOMATIC_ENTRY: Entry = {
  id: AUTOMATIC,
  name: AUTOMATIC_NAME,
  latency: null,
  addresses: null,
  detail: null,
  haystack: "automatic best available auto",
};

/** Automatic first, then one row per location in the core's order. */
export function entries(locs: readonly Location[]): Entry[] {
  return [
    AUTOMATIC_ENTRY,
    ...locs.map((loc) => {
      const detail = [loc.provider, loc.members.length > 1 ? `${loc.members.length} servers` : null]
        .filter((p): p is string => !!p)
        .join(" · ");
      return {
        id: loc.id,
        name: loc.name,
        latency: loc.latency,
        addresses: loc.addresses,
        detail: detail || null,
        haystack: haystackOf(loc),
      };
    }),
  ];
}

/** Indices of the rows shown for a query; searching hides rows, never reorders them. */
export function shownRows(rows: readonly Entry[], query: string): number[] {
  const all = rows.map((_, i) => i);
  if (query.trim() === "") return all;
  return all.filter((i) => matches(rows[i].haystack, query));
}

export function currentRow(rows: readonly Entry[], value: string): number {
  const i = rows.findIndex((r) => r.id === value);
  return i < 0 ? 0 : i;
}

// ---- popup placement ----

export const LIST_MAX = 320;
export const SEARCH_ROW = 48;
export const EDGE = 16;
export const LIST_MIN = 160;

export interface PopupFit {
  up: boolean;
  listMax: number;
}

export function popupFit(rect: { top: number; bottom: number }, height: number): PopupFit {
  const below = height - rect.bottom - EDGE - SEARCH_ROW;
  const above = rect.top - EDGE - SEARCH_ROW;
  const up = below < Math.min(LIST_MAX, 1.5 * LIST_MIN) && above > below;
  const room = up ? above : below;
  return { up, listMax: Math.max(LIST_MIN / 2, Math.min(LIST_MAX, room)) };
}
