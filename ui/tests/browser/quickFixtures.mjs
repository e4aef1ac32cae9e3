// A small server list for the Quick Test screens: three locations, one named only by its host.
import { run, snapshot } from "../fixtures.mjs";

const base = {
  portMax: null, sponsor: null, lineRateMbps: null, listedOptions: null, provenance: "fleet",
  listedSupport: { reverse: "unknown", udp: "unknown" },
};

export const servers = [
  { ...base, id: "fra-1", host: "fra1.example.net", port: 5201, label: "Frankfurt 1", country: "DE", city: "Frankfurt", sponsor: "Acme" },
  { ...base, id: "fra-2", host: "fra2.example.net", port: 5201, label: "Frankfurt 2", country: "DE", city: "Frankfurt", sponsor: "Acme" },
  { ...base, id: "dxb-1", host: "iperf.dxb.example.net", port: 5201, portMax: 5209, label: "iperf Dubai", country: "AE", city: "Dubai" },
  { ...base, id: "zrh-1", host: "zrh.example.net", port: 5201, label: "Zürich", country: "CH", city: "Zürich" },
];

export const serverList = {
  servers,
  groups: [
    { id: "loc:place:frankfurt|de", label: "Frankfurt, DE", serverIds: ["fra-1", "fra-2"] },
    { id: "loc:place:dubai|ae", label: "Dubai, AE", serverIds: ["dxb-1"] },
    { id: "loc:place:zürich|ch", label: "Zürich, CH", serverIds: ["zrh-1"] },
  ],
  lastUpdatedAt: null,
  source: "network",
};

export function startedSnapshot(over = {}) {
  const r = { ...run({ state: "connecting" }), server: servers[2], commandLine: ["traffic-engine", "-c", servers[2].host], ...over };
  return { ...snapshot([]), run: r };
}

export const metrics = {
  downloadMbps: 94.2, uploadMbps: 41.7, rttMs: 18.4, jitterMs: 1.23, packetLossPercent: 0.1, retransmits: 12,
  bytesTransferred: 250_000_000, elapsedSeconds: 65.2,
  summary: {
    upload: { senderMbps: 42, receiverMbps: 41.7 }, download: { senderMbps: 100, receiverMbps: 94.2 },
    cpu: { hostPercent: 91, remotePercent: 20 }, udp: [], rtt: { meanMs: 18.2, minMs: 11, maxMs: 40.5 },
    streams: [], iperfVersion: "3.18", omittedSeconds: 0,
  },
};
