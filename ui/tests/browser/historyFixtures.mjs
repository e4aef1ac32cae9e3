// Stored runs for the History screen: list rows, and one full record with samples and a route.
import { config, sample, server } from "../fixtures.mjs";
import { metrics } from "./quickFixtures.mjs";

const HOUR = 3_600_000;
const BASE = Date.parse("2026-12-19T09:00:00Z");

/** The n-th stored run, newest first, started one hour apart. */
export function storedRun(i, over = {}) {
  return {
    id: `run-${String(i).padStart(3, "0")}`,
    startedAt: new Date(BASE - i * HOUR).toISOString(),
    finishedAt: new Date(BASE - i * HOUR + 70_000).toISOString(),
    state: "completed", config: config({ limit: { seconds: 30 } }), server, commandLine: ["traffic-engine", "-c", server.host],
    samples: [], metrics: { ...metrics, downloadMbps: 90 + (i % 10) }, verdict: "good", failure: null, log: [],
    skippedLegs: [], ...over,
  };
}

export const runs = (n) => Array.from({ length: n }, (_, i) => storedRun(i));

function udp(t, jitterMs, lostPercent) {
  return { ...sample(t, "download", 1), legKind: "udpStability", jitterMs, lostPercent };
}

export function hops(n) {
  return Array.from({ length: n }, (_, i) => ({
    ttl: i + 1, address: i === 2 ? null : `10.0.${i}.1`, name: i === 0 ? "gateway.lan" : null,
    minMs: i === 2 ? null : 1 + i, avgMs: i === 2 ? null : i === 4 ? 40 : 2 + i, maxMs: i === 2 ? null : 3 + i,
    sent: 3, received: i === 2 ? 0 : i === 5 ? 2 : 3,
  }));
}

/** A whole Quick Test with throughput and stability samples and a route of `hopCount` hops. */
export function fullRun(id, { hopCount = 6, reached = true, startedAt } = {}) {
  const samples = [];
  for (let t = 1; t <= 10; t++) samples.push(sample(t, "download", 80 + t));
  for (let t = 1; t <= 10; t++) samples.push(sample(t, "upload", 30 + t));
  for (let t = 1; t <= 10; t++) samples.push(udp(t, 1 + t / 10, t === 5 ? 1 : 0));
  return {
    ...storedRun(0, { id }),
    ...(startedAt ? { startedAt } : {}),
    samples,
    metrics,
    route: { target: server.host, tracedAt: "2026-12-19T09:02:00Z", reached, hops: hops(hopCount) },
  };
}
