export const server = {
  id: "fra-1", host: "fra1.example.net", port: 5201, portMax: null, label: "Frankfurt 1",
  country: "DE", city: "Frankfurt", sponsor: null, lineRateMbps: 10000, listedOptions: null,
  listedSupport: null, provenance: "fleet",
};

export function config(mode = "simple", seconds = 10) {
  return {
    mode, target: { known: { server_id: server.id } }, protocol: "tcp", direction: "download",
    limit: { seconds }, streams: 1, omitSeconds: 0, intervalSeconds: 1.0, windowKb: null,
    mssBytes: null, bitrateMbps: null, congestion: null, bindAddress: null,
  };
}

export function run(state = "running", mode = "simple") {
  return {
    id: "run-1", startedAt: "2026-12-19T03:00:00Z", finishedAt: null, state, config: config(mode),
    server, commandLine: ["traffic-engine", "-c", server.host], samples: [], metrics: null,
    verdict: null, failure: null, log: [], skippedLegs: [],
  };
}

export function sample(t, leg, mbps, extra = {}) {
  return {
    startSeconds: t - 1, endSeconds: t, bitsPerSecond: mbps * 1e6, bytes: Math.round((mbps * 1e6) / 8),
    retransmits: null, sndCwnd: null, rttUs: null, jitterMs: null, lostPercent: null, leg,
    legKind: leg === "download" ? "tcpDownload" : "tcpUpload", omitted: false, ...extra,
  };
}

export function interval(seq, s, runId = "run-1") {
  return { interval: { run_id: runId, seq, sample: s } };
}

export function snapshot(samples = [], state = "running", mode = "simple") {
  return { run: run(state, mode), samples, lastSeq: samples.length, leg: null };
}
