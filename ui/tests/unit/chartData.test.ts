import { describe, expect, it } from "vitest";
import { sample } from "../fixtures.mjs";
import {
  buildChartData,
  buildRetransmitData,
  buildRttData,
  buildStabilityData,
  buildThroughputSeries,
  formatMbps,
  formatMs,
  formatPercent,
  formatRate,
  formatWindow,
  hasRetransmits,
  hasRttOrWindow,
  hasStabilitySamples,
  retransmitLabel,
  retransmitLegend,
  rttLabel,
  rttLegend,
  stabilityLabel,
  stabilityLegend,
  streamsKey,
  throughputRange,
} from "../../shared/chart/chartData";
import { retransmitsView, stabilityView, throughputView } from "../../shared/chart/charts";

const udp = (t: number, jitterMs: number | null, lostPercent: number | null, over = {}) =>
  sample(t, "upload", 1, { legKind: "udpStability", jitterMs, lostPercent, ...over });

describe("sample selections", () => {
  it("never draws omitted samples and keeps the UDP step out of throughput", () => {
    const samples = [
      sample(1, "download", 500, { omitted: true, retransmits: 9, rttUs: 1000, jitterMs: 3 }),
      sample(2, "download", 100),
      udp(1, 2, 0),
      udp(2, 3, 1, { omitted: true }),
      sample(3, "upload", 20, { legKind: null }),
      sample(4, "upload", 30, { legKind: "latency" }),
    ];
    expect(buildChartData(samples)).toEqual([[2, 3], [100, null], [null, 20]]);
    expect(buildStabilityData(samples)).toEqual([[1], [2], [0]]);
    expect(hasRetransmits(samples)).toBe(false);
    expect(hasRttOrWindow(samples)).toBe(false);
  });

  it("a custom TCP run has no stability samples, a custom UDP run does", () => {
    const tcp = [sample(1, "download", 10, { legKind: "custom", lostPercent: 0 })];
    const udpRun = [sample(1, "download", 10, { legKind: "custom", jitterMs: 1.5, lostPercent: 0 })];
    expect(hasStabilitySamples(tcp)).toBe(false);
    expect(hasStabilitySamples(udpRun)).toBe(true);
    // a forward UDP step's intervals carry neither value
    expect(hasStabilitySamples([udp(1, null, null)])).toBe(false);
  });

  it("the later of two samples at one x wins", () => {
    expect(buildChartData([sample(1, "download", 10), sample(1, "download", 30)])[1]).toEqual([30]);
  });
});

describe("throughput series", () => {
  const streams = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ id: 10 - i, bitsPerSecond: 1e6 * (i + 1), retransmits: null, rttUs: null, sndCwnd: null }));

  it("a bidirectional run with 4 streams adds 8 lines, download first, ids ascending", () => {
    const samples = [1, 2].flatMap((t) => [
      sample(t, "upload", 40, { legKind: "custom", streams: streams(4) }),
      sample(t, "download", 80, { legKind: "custom", streams: streams(4) }),
    ]);
    const { data, streams: keys } = buildThroughputSeries(samples);
    expect(streamsKey(keys)).toBe("download:7,download:8,download:9,download:10,upload:7,upload:8,upload:9,upload:10");
    expect(data).toHaveLength(3 + 8);
    expect(data[3]).toEqual([4, 4]);
    const view = throughputView({ samples, metrics: null });
    expect(view.label).toBe("Chart of download and upload speed over time, with each of 8 streams as a thin line");
    expect(view.legend).toEqual(["Download (Avg 80 Mbps)", "Upload (Avg 40 Mbps)", "Each stream (thin lines)"]);
  });

  it("range per direction, none without samples", () => {
    const s = [sample(1, "download", 10), sample(2, "download", 70), sample(3, "upload", 5)];
    expect(throughputRange(s, "download")).toEqual({ max: 70, min: 10 });
    expect(throughputRange(s.slice(0, 2), "upload")).toBeNull();
  });

  it("an empty list gives empty data, legends without figures and a bare name", () => {
    const view = throughputView({ samples: [], metrics: null });
    expect(view.data.map((c) => Array.from(c))).toEqual([[], [], []]);
    expect(view.legend).toEqual(["Download", "Upload", null]);
    expect(view.label).toBe("Chart of download and upload speed over time");
    expect(stabilityView({ samples: [], metrics: null }).label).toBe("Chart of jitter and packet loss over time");
    expect(retransmitsView({ samples: [], metrics: null }).label).toBe("Chart of TCP retransmits per second");
    expect(rttLabel(buildRttData([]))).toBe("Chart of round-trip time and send window over time");
  });
});

describe("stability, retransmits, round trip", () => {
  it("stability legend prefers the run's total loss", () => {
    const data = buildStabilityData([udp(1, 1, 0), udp(2, 2, 1)]);
    expect(stabilityLegend(data)).toEqual({ jitter: "Jitter (Avg 1.5 ms)", loss: "Packet loss (0.50 %)" });
    expect(stabilityLegend(data, 0.25).loss).toBe("Packet loss (0.25 %)");
    expect(stabilityLabel(data, 0)).toBe("Chart of jitter and packet loss over time. Average jitter 1.5 ms, packet loss 0 %.");
  });

  it("retransmits per second: a half-second interval counts double; gaps where none reported", () => {
    const s = [
      sample(0.5, "upload", 10, { startSeconds: 0, retransmits: 3 }),
      sample(1.5, "upload", 10, { startSeconds: 0.5 }),
      sample(2.5, "upload", 10, { startSeconds: 1.5, retransmits: 2, streams: [] }),
      sample(2.5, "download", 10, { startSeconds: 1.5, retransmits: 1 }),
      sample(3, "upload", 10, { startSeconds: 3, retransmits: 4 }),
    ];
    const data = buildRetransmitData(s);
    expect(data).toEqual([[0.5, 1.5, 2.5, 3], [6, null, 3, 4]]);
    expect(retransmitLegend(data)).toBe("TCP retransmits (13 total, peak 6/s)");
    expect(retransmitLegend(data, 10)).toBe("TCP retransmits (10 total, peak 6/s)");
    expect(retransmitLabel(data, 10)).toBe("Chart of TCP retransmits per second. 10 in total, at most 6 in one second.");
  });

  it("window in KB until any sample reaches 1 MiB, then the whole axis in MB", () => {
    const kb = buildRttData([sample(1, "upload", 1, { sndCwnd: 900_000, rttUs: 12_000 })]);
    expect(kb.unit).toBe("KB");
    expect(rttLegend(kb)).toEqual({ rtt: "Round-trip time (Avg 12.0 ms)", window: "Send window (max 879 KB)" });
    const mb = buildRttData([
      sample(1, "upload", 1, { sndCwnd: 900_000, rttUs: 10_000 }),
      sample(1, "download", 1, { sndCwnd: 1_048_576, rttUs: 20_000 }),
    ]);
    expect(mb.unit).toBe("MB");
    expect(mb.data[1]).toEqual([15]);
    expect(rttLabel(mb)).toBe(
      "Chart of round-trip time and send window over time. Average round-trip time 15.0 ms, largest window 1.9 MB.",
    );
  });
});

describe("formats", () => {
  it.each([
    [formatMbps(123.6), "124"], [formatMbps(45.5), "46"], [formatMbps(7.25), "7.3"], [formatMbps(null), "—"],
    [formatMs(0.456), "0.46"], [formatMs(12.34), "12.3"],
    [formatPercent(0), "0"], [formatPercent(0.333), "0.33"], [formatPercent(2.25), "2.3"],
    [formatWindow(900_000 / 1024, "KB"), "879 KB"], [formatWindow(1.25, "MB"), "1.3 MB"],
    [formatRate(3), "3"], [formatRate(2.5), "2.5"], [formatRate(12.6), "13"],
  ])("%s is %s", (got, want) => {
    expect(got).toBe(want);
  });
});
