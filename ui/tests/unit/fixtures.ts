import type { IntervalSample, Run, RunSnapshot, Server, TestConfig } from "../../shared/records";

export const server: Server = {
  id: "fra-1", host: "fra1.example.net", port: 5201, portMax: null, label: "Frankfurt 1",
  country: "DE", city: "Frankfurt", sponsor: null, lineRateMbps: null, listedOptions: null,
  listedSupport: null, provenance: "fleet",
};

export function config(over: Partial<TestConfig> = {}): TestConfig {
  return {
    mode: "simple", target: { known: { server_id: server.id } }, protocol: "tcp", direction: "download",
    limit: { seconds: 10 }, streams: 1, omitSeconds: 0, intervalSeconds: 1, windowKb: null, mssBytes: null,
    bitrateMbps: null, congestion: null, bindAddress: null, ...over,
  };
}

export function run(over: Partial<Run> = {}): Run {
  return {
    id: "run-1", startedAt: "2026-12-19T03:00:00Z", finishedAt: null, state: "running", config: config(),
    server, commandLine: ["traffic-engine"], samples: [], metrics: null, verdict: null, failure: null,
    log: [], skippedLegs: [], ...over,
  };
}

export function sample(t: number, leg: "download" | "upload", mbps: number, over: Partial<IntervalSample> = {}): IntervalSample {
  return {
    startSeconds: t - 1, endSeconds: t, bitsPerSecond: mbps * 1e6, bytes: 1, retransmits: null, sndCwnd: null,
    rttUs: null, jitterMs: null, lostPercent: null, leg, legKind: leg === "download" ? "tcpDownload" : "tcpUpload",
    omitted: false, ...over,
  };
}

export function snapshot(samples: IntervalSample[] = [], over: Partial<Run> = {}): RunSnapshot {
  return { run: run(over), samples, lastSeq: samples.length, leg: null };
}

export const metrics = {
  downloadMbps: 90, uploadMbps: null, rttMs: 12, jitterMs: null, packetLossPercent: null, retransmits: null,
  bytesTransferred: 100, elapsedSeconds: 3,
};
