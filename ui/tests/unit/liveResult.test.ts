import { describe, expect, it } from "vitest";
import type { LegKind, LegProgress, SkippedLeg } from "../../shared/records";
import {
  directionAverages,
  listedSteps,
  progressOf,
  readouts,
  stabilityArea,
  stepMarks,
  type RunShape,
} from "../../features/live-test/liveProgress";
import { cpuNote, detailGroups, formatBytes, grouped } from "../../shared/result/detailGroups";
import { stabilityTotalsSentence } from "../../shared/result/ResultGraphs";
import { limitsNote } from "../../shared/result/ResultSummary";
import { metrics, sample, server } from "../fixtures.mjs";

const leg = (index: number, kind: LegKind, seconds = 30, total = 4): LegProgress => ({ index, total, kind, commandLine: [], seconds });
const quick = (over: Partial<RunShape> = {}): RunShape => ({ mode: "simple", direction: "download", skippedLegs: [], leg: null, ...over });
const skip = (kind: LegKind, reason: SkippedLeg["reason"]): SkippedLeg => ({ kind, reason });
const udpOnly = [skip("tcpDownload", "notChosen"), skip("tcpUpload", "notChosen")];

describe("live progress", () => {
  it("connects, then counts steps and the running step's time, never reaching 100", () => {
    expect(progressOf(quick(), 30, [])).toMatchObject({ heading: "Connecting", percent: 0, phase: "Starting" });
    const down = [sample(15, "download", 80)];
    expect(progressOf(quick({ leg: leg(1, "tcpDownload") }), 30, down)).toMatchObject({
      heading: "Measuring download", percent: 38, phase: "Phase 2 of 4",
    });
    // the upload step has begun but its first interval has not come: the download sample does not count
    expect(progressOf(quick({ leg: leg(2, "tcpUpload") }), 30, down).percent).toBe(50);
    expect(progressOf(quick({ leg: leg(3, "udpStability", 5) }), 30, [sample(30, "upload", 9)]).percent).toBe(75);
    expect(progressOf(quick({ leg: leg(3, "tcpUpload", 10) }), null, [sample(60, "upload", 9)]).percent).toBe(99);
  });

  it("lists the chosen steps, or latency and the run's own test", () => {
    expect(listedSteps(quick({ skippedLegs: udpOnly })).map((s) => s.label)).toEqual(["Latency", "Stability"]);
    expect(listedSteps(quick({ mode: "advanced", direction: "bidirectional" })).map((s) => s.heading)).toEqual([
      "Checking latency", "Measuring upload and download",
    ]);
    expect(progressOf(quick({ mode: "custom", direction: null, leg: leg(1, "custom", 10, 2) }), null, []).heading).toBe("Measuring");
  });

  it("marks done steps with their average, keeps a not-listed step in place", () => {
    const samples = [sample(1, "download", 90), sample(2, "download", 95.6), sample(1, "upload", 10)];
    const shape = quick({ leg: leg(2, "udpStability", 5, 3), skippedLegs: [skip("tcpUpload", "notListedByServer")] });
    expect(stepMarks(shape, directionAverages(samples)).map((m) => [m.step.label, m.status, m.text])).toEqual([
      ["Latency", "done", "Done"],
      ["Download", "done", "93 Mbps"],
      ["Upload", "notTested", "Not tested"],
      ["Stability", "current", "In progress…"],
    ]);
    expect(directionAverages(samples)).toBe(directionAverages(samples));
  });

  it("readouts: none for UDP only, the step's figure with its note, two for a two-way own test", () => {
    const samples = [sample(1, "download", 88.4), sample(1, "upload", 7.25)];
    expect(readouts(quick({ skippedLegs: udpOnly }), samples)).toEqual([]);
    expect(readouts(quick({ leg: leg(2, "tcpUpload") }), samples)).toEqual([{ label: null, value: "7.3", note: "Active upload measurement" }]);
    expect(readouts(quick({ leg: leg(0, "latency") }), samples)).toEqual([{ label: null, value: "—", note: null }]);
    expect(readouts(quick({ mode: "advanced", direction: "bidirectional", leg: leg(1, "custom", 10, 2) }), samples)).toEqual([
      { label: "Download", value: "88", note: "Active upload and download measurement" },
      { label: "Upload", value: "7.3", note: "Active upload and download measurement" },
    ]);
  });

  it("stability area: placeholder until the UDP step, totals note without reverse mode, nothing when not chosen", () => {
    expect(stabilityArea(quick(), [])).toEqual({ kind: "placeholder", text: "Measured after the upload step" });
    expect(stabilityArea(quick({ skippedLegs: udpOnly }), [])).toEqual({ kind: "placeholder", text: "Measured after the latency step" });
    expect(stabilityArea(quick({ leg: leg(3, "udpStability") }), [])).toEqual({ kind: "chart" });
    expect(stabilityArea(quick({ skippedLegs: [skip("tcpDownload", "notListedByServer")] }), [])).toEqual({
      kind: "placeholder", text: "This server gives jitter and loss as totals at the end",
    });
    expect(stabilityArea(quick({ skippedLegs: [skip("udpStability", "notChosen")] }), [])).toEqual({ kind: "none" });
  });
});

describe("detailed figures", () => {
  const base = { ...metrics, downloadMbps: 94, uploadMbps: 40, bytesTransferred: 12_345_678, elapsedSeconds: 10 };
  const groups = (m: typeof base & Record<string, unknown>, over = {}) =>
    detailGroups({ metrics: m, samples: [sample(1, "download", 94), sample(2, "download", 12)], server, protocol: "tcp", ...over });

  it("throughput rows carry their direction when both have averages, and note a 5 % gap, not 4.9 %", () => {
    const m = {
      ...base,
      summary: {
        download: { senderMbps: 100, receiverMbps: 95 }, upload: { senderMbps: 100, receiverMbps: 95.1 }, cpu: null, udp: [],
        rtt: { meanMs: 18.24, minMs: 11, maxMs: null }, streams: [], iperfVersion: null, omittedSeconds: 2,
      },
    };
    const [t, data, tcp, run] = groups(m, { protocolLabel: "TCP" });
    expect(t.rows.slice(0, 2)).toEqual([["Download average", "94 Mbps"], ["Download peak / lowest", "94 / 12 Mbps"]]);
    expect(t.notes).toEqual(["Download: the receiver got 5% less than was sent, so data was lost along the path."]);
    expect(data.rows).toEqual([["Transferred", "12.3 MB"], ["Duration", "12.0 s, of which the first 2 s warm-up was left out"]]);
    expect(tcp.rows).toEqual([["Round-trip time", "18.2 ms average"], ["RTT min", "11.0 ms"]]);
    expect(run.rows).toEqual([["Server", "fra1.example.net"], ["Port", "5201"], ["Protocol", "TCP"]]);
  });

  it("one direction capitalises its labels; UDP falls back to the note; CPU warns from 90 %", () => {
    const m = { ...base, uploadMbps: null, retransmits: 12345 };
    const titles = groups(m, { udpNote: "not chosen" });
    expect(titles[0].rows[0]).toEqual(["Average", "94 Mbps"]);
    expect(titles.find((g) => g.title === "TCP")!.rows).toEqual([["Retransmits", "12,345"]]);
    expect(titles.find((g) => g.title === "UDP")).toEqual({ title: "UDP", rows: [], notes: ["not chosen"], warning: null });
    expect(cpuNote(89, 89.9)).toBeNull();
    expect(cpuNote(90, 10)).toBe("This computer was at 90% CPU or more, so the result may show the machine's limit, not the network's.");
    expect(cpuNote(95, 99)).toMatch(/^Both computers were/);
  });

  it("UDP totals: download first, prefixed when several; a single one borrows the headline figures", () => {
    const total = (leg: "download" | "upload" | null, jitterMs: number | null) => ({ leg, jitterMs, lostPercent: null, lostPackets: 12, packets: 8930, outOfOrder: null });
    const summary = { download: null, upload: null, cpu: null, rtt: null, streams: [], iperfVersion: null, omittedSeconds: 0 };
    const two = groups({ ...base, summary: { ...summary, udp: [total("upload", 2), total("download", 1)] } }).find((g) => g.title === "UDP")!;
    expect(two.rows.map((r) => r[0])).toEqual(["Download jitter", "Download datagrams lost", "Upload jitter", "Upload datagrams lost"]);
    const one = groups({ ...base, jitterMs: 0.456, packetLossPercent: 0.333, summary: { ...summary, udp: [total(null, null)] } }).find((g) => g.title === "UDP")!;
    expect(one.rows).toEqual([["Jitter", "0.46 ms"], ["Packet loss", "0.33%"], ["Datagrams lost", "12 of 8,930"]]);
  });

  it("formats and sentences", () => {
    expect([formatBytes(2_500_000_000), formatBytes(999_999), grouped(1234567)]).toEqual(["2.50 GB", "1000 KB", "1,234,567"]);
    expect(limitsNote({ dataLimitMb: 2000, bitrateMbps: null }, "simple")).toBe(
      "You limited this test to at most 2 GB of data. Download and upload each stopped at their half of the data or their time, whichever came first.",
    );
    expect(limitsNote({ dataLimitMb: 100, bitrateMbps: 25 }, "simple")).toMatch(/^You limited this test to at most 100 MB of data and a speed of 25 Mbps\. Speeds cannot/);
    expect(limitsNote({ dataLimitMb: 100, bitrateMbps: null }, "advanced")).toBeNull();
    expect(stabilityTotalsSentence(2.1, 0.1)).toBe("Jitter 2.1 ms and 0.10% packet loss over the whole step. Per-second detail needs a server that allows reverse UDP.");
    expect(stabilityTotalsSentence(null, null)).toBeNull();
  });
});
