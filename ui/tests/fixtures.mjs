// One run against one listed server, as the core hands it to the page: the records that the unit
// tests (Vitest) and the browser tests (Node) both build their cases from.

/** @type {import("../shared/records").Server} */
export const server = {
  id: "fra-1", host: "fra1.example.net", port: 5201, portMax: null, label: "Frankfurt 1",
  country: "DE", city: "Frankfurt", sponsor: null, lineRateMbps: null, listedOptions: null,
  listedSupport: null, provenance: "fleet",
};

/** @returns {import("../shared/records").TestConfig} */
export function config(over = {}) {
  return {
    mode: "simple", target: { known: { server_id: server.id } }, protocol: "tcp", direction: "download",
    limit: { seconds: 10 }, streams: 1, omitSeconds: 0, intervalSeconds: 1, windowKb: null, mssBytes: null,
    bitrateMbps: null, congestion: null, bindAddress: null, ...over,
  };
}

/** @returns {import("../shared/records").Run} */
export function run(over = {}) {
  return {
    id: "run-1", startedAt: "2026-12-19T03:00:00Z", finishedAt: null, state: "running", config: config(),
    server, commandLine: ["traffic-engine", "-c", server.host], samples: [], metrics: null, verdict: null,
    failure: null, log: [], skippedLegs: [], ...over,
  };
}

/** @returns {import("../shared/records").IntervalSample} */
export function sample(t, leg, mbps, over = {}) {
  return {
    startSeconds: t - 1, endSeconds: t, bitsPerSecond: mbps * 1e6, bytes: Math.round((mbps * 1e6) / 8),
    retransmits: null, sndCwnd: null, rttUs: null, jitterMs: null, lostPercent: null, leg,
    legKind: leg === "download" ? "tcpDownload" : "tcpUpload", omitted: false, ...over,
  };
}

/** @returns {import("../shared/records").RunSnapshot} */
export function snapshot(samples = [], over = {}) {
  return { run: run(over), samples, lastSeq: samples.length, leg: null };
}

/** The run channel's event that carries one sample. */
export function interval(seq, s, runId = "run-1") {
  return { interval: { run_id: runId, seq, sample: s } };
}

/** @type {import("../shared/records").RunMetrics} */
export const metrics = {
  downloadMbps: 90, uploadMbps: null, rttMs: 12, jitterMs: null, packetLossPercent: null, retransmits: null,
  bytesTransferred: 100, elapsedSeconds: 3,
};
