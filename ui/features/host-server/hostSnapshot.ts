import type { HostEvent, HostSnapshot } from "../../shared/records";

// The same bounds as the core's own reduction, so a long session never grows the page.
export const MAX_SESSIONS = 100;
export const MAX_SAMPLES = 3600;

export const EMPTY_SNAPSHOT: HostSnapshot = {
  state: "stopped",
  config: null,
  lastSeq: 0,
  active: null,
  samples: [],
  sessions: [],
  restarts: 0,
  failure: null,
  stopReason: null,
  epoch: "",
  warning: null,
};

export function isHostActive(s: HostSnapshot): boolean {
  return s.state === "starting" || s.state === "listening" || s.state === "restarting";
}

const appendCapped = <T>(list: readonly T[], item: T, cap: number): T[] =>
  list.length >= cap ? [...list.slice(list.length - cap + 1), item] : [...list, item];

const noTest = (): Pick<HostSnapshot, "active" | "samples"> => ({ active: null, samples: [] });

/** Folds one event into a snapshot as the core does; an event already folded changes nothing. */
export function applyHostEvent(s: HostSnapshot, e: HostEvent): HostSnapshot {
  if (e.seq <= s.lastSeq) return s;
  const next: HostSnapshot = { ...s, lastSeq: e.seq };
  const k = e.kind;
  // The gate never passes a resync marker on; like the core, it would only move the number.
  if (k === "resync") return next;
  if ("starting" in k)
    return { ...next, state: "starting", config: k.starting.config, ...noTest(), failure: null, stopReason: null, warning: null, restarts: 0 };
  if ("warning" in k) return { ...next, warning: k.warning.message };
  if ("listening" in k) return { ...next, state: "listening" };
  if ("clientConnected" in k) return { ...next, active: k.clientConnected.test, samples: [] };
  if ("interval" in k) return { ...next, samples: appendCapped(s.samples, k.interval.sample, MAX_SAMPLES) };
  if ("testFinished" in k) return { ...next, sessions: appendCapped(s.sessions, k.testFinished.test, MAX_SESSIONS), ...noTest() };
  if ("restarting" in k) return { ...next, state: "restarting", restarts: s.restarts + 1, ...noTest() };
  if ("stopped" in k) return { ...next, state: "stopped", stopReason: k.stopped.reason, ...noTest() };
  return { ...next, state: "failed", failure: k.failed.failure, ...noTest() };
}

/** The latest rate in Mbps, or null before the first sample. */
export function latestMbps(s: HostSnapshot): number | null {
  const last = s.samples.at(-1);
  return last ? last.bitsPerSecond / 1e6 : null;
}
