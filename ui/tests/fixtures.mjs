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

// ---- a hosted server: its settings, snapshots and numbered events, as the core sends them ----

export const HOST_EPOCH = "18c2f0a1b2c3d4e5-4d2";

/** @returns {import("../shared/records").HostConfig} */
export function hostConfig(over = {}) {
  return { port: 5201, bindAddress: null, stopAfter: "manual", ...over };
}

/** @returns {import("../shared/records").HostSnapshot} */
export function hostSnapshot(over = {}) {
  return {
    state: "stopped", config: null, lastSeq: 0, active: null, samples: [], sessions: [], restarts: 0,
    failure: null, stopReason: null, epoch: HOST_EPOCH, warning: null, ...over,
  };
}

/** @returns {import("../shared/records").HostSample} */
export function hostSample(t, mbps) {
  return { startSeconds: t - 1, endSeconds: t, bitsPerSecond: mbps * 1e6 };
}

/** @returns {import("../shared/records").ActiveTest} */
export function activeTest(over = {}) {
  return { client: "192.168.1.40", protocol: "TCP", direction: "receiving", ...over };
}

/** @returns {import("../shared/records").SessionTest} */
export function sessionTest(over = {}) {
  return {
    client: "192.168.1.40", protocol: "TCP", direction: "receiving", finishedAt: "2026-12-19T03:04:05Z",
    averageBitsPerSecond: 94.2e6, bytes: 117750000, durationSeconds: 10.02, outcome: "completed", ...over,
  };
}

/** @returns {import("../shared/records").HostEvent} */
export function hostEvent(seq, kind, epoch = HOST_EPOCH) {
  return { epoch, seq, kind };
}

/**
 * What a server sends from its start, numbered from `from`: it starts, listens, one client runs a
 * test of `seconds` intervals at `mbps` and finishes it.
 */
export function hostSession({ from = 1, seconds = 3, mbps = 94, config = hostConfig(), client = activeTest() } = {}) {
  const kinds = [
    { starting: { config } },
    { listening: { port: config.port } },
    { clientConnected: { test: client } },
    ...Array.from({ length: seconds }, (_, i) => ({ interval: { sample: hostSample(i + 1, mbps) } })),
    {
      testFinished: {
        test: sessionTest({ client: client.client, direction: client.direction, averageBitsPerSecond: mbps * 1e6, durationSeconds: seconds }),
      },
    },
  ];
  return kinds.map((kind, i) => hostEvent(from + i, kind));
}

/** @returns {import("../shared/records").AlwaysOnStatus} */
export function alwaysOn(over = {}) {
  return {
    condition: "ready", available: true, unavailableReason: null, installed: true, serviceActive: false,
    firewallPort: 5201, ...over,
  };
}

export const NO_SERVICE = alwaysOn({
  condition: "notInstalled", available: false, installed: false, firewallPort: null,
  unavailableReason: "The background service is only available when the app is installed for all users.",
});
