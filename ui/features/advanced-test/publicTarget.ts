// The Advanced Test's request for a public location from the Quick Test's list: the chosen
// location's servers, or the best few locations for Automatic, with the options exactly as set.
import type { Server, ServerGroup, TestRequest } from "../../shared/records";
import { runsWholeQuickTest } from "../../shared/servers/listedSupport";
import { AUTOMATIC, locations, type Latencies, type Location } from "../quick-test/locations";
import { AUTOMATIC_CANDIDATES } from "../quick-test/quickDuration";
import { checkValues, isSet, lacks, LISTED_WARNINGS, secretsOf, withoutAuth, type FormValues, type Warning } from "./advancedModel";

const NONE: Latencies = new Map();

function listsChosen(s: Server, values: FormValues): boolean {
  return !(isSet(values.udp) && lacks(s, "udp")) && !(isSet(values.reverse) && lacks(s, "reverse"));
}

function byScore(locs: Location[], latencies: Latencies, keep: (s: Server) => boolean): Server[] {
  let kept = locs.map((loc, position) => ({ members: loc.members.filter(keep), position })).filter((l) => l.members.length > 0);
  if (kept.length === 0) kept = locs.map((loc, position) => ({ members: loc.members, position }));
  return kept
    .map((l) => ({ ...l, score: l.members.reduce((b, m) => Math.min(b, latencies.get(m.id) ?? Infinity), Infinity) }))
    .sort((a, b) => (a.score === b.score ? a.position - b.position : a.score < b.score ? -1 : 1))
    .slice(0, AUTOMATIC_CANDIDATES)
    .flatMap((l) => l.members);
}

export function publicRequest(
  servers: readonly Server[],
  groups: readonly ServerGroup[],
  choice: string,
  values: FormValues,
  latencies: Latencies = NONE,
): TestRequest {
  // Public servers never ask for a sign-in, so none is ever sent to one.
  const used = withoutAuth(values);
  const locs = locations(servers, groups, latencies);
  const keep = (s: Server) => listsChosen(s, used);
  const chosen = choice === AUTOMATIC ? undefined : locs.find((l) => l.id === choice);
  const targets = chosen
    ? [...chosen.members.filter(keep), ...chosen.members.filter((s) => !keep(s))]
    : byScore(locs, latencies, keep);
  return { mode: "advanced", automatic: !chosen, targets, options: checkValues(used), ...secretsOf(used), quick: null };
}

export function firstTry(request: TestRequest): { host: string; port: string } | null {
  const t = request.targets[0];
  return t ? { host: t.host, port: String(t.port) } : null;
}

export function publicWarnings(targets: readonly Server[], values: FormValues): Warning[] {
  if (targets.length === 0) return [];
  return (["udp", "reverse", "bidir"] as const)
    .filter((o) => isSet(values[o]) && targets.every((t) => lacks(t, o)))
    .map((o) => ({ option: o, text: LISTED_WARNINGS[o].all }));
}

/** Where the form starts: a random location that can run every step, so people spread over the list. */
export function randomLocation(servers: readonly Server[], groups: readonly ServerGroup[], random: () => number = Math.random): string {
  const locs = locations(servers, groups, NONE);
  if (locs.length === 0) return AUTOMATIC;
  const able = locs.filter((l) => l.members.some(runsWholeQuickTest));
  const pool = able.length > 0 ? able : locs;
  return pool[Math.min(pool.length - 1, Math.floor(random() * pool.length))].id;
}
