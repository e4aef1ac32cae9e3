// The detailed figures of a run in labelled groups, shared by the result view and the report.
import type { IntervalSample, Leg, Protocol, RunMetrics, Server, UdpTotals } from "../records";
import { formatMbps, formatMs, formatPercent, throughputRange } from "../chart/chartData";
import { serverHost } from "../ui/serverName";

export interface DetailGroup {
  title: string;
  rows: [string, string][];
  notes: string[];
  warning: string | null;
}

export const CPU_BUSY_PERCENT = 90;
const LOSS_NOTE_GAP = 0.05;

export interface DetailInput {
  metrics: RunMetrics;
  samples: readonly IntervalSample[];
  server: Server | null;
  protocol: Protocol | null;
  protocolLabel?: string | null;
  /** Stands for the UDP group when the run has no UDP figures at all. */
  udpNote?: string | null;
}

/** Thousands grouped with commas, whatever the page's locale. */
export function grouped(n: number): string {
  const sign = n < 0 ? "-" : "";
  const digits = String(Math.round(Math.abs(n)));
  return sign + digits.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

export function formatBytes(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(2)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
  return `${Math.round(bytes / 1e3)} KB`;
}

const capital = (t: string) => t.charAt(0).toUpperCase() + t.slice(1);
const DIRECTION: Record<Leg, string> = { download: "Download", upload: "Upload" };

function throughput(input: DetailInput): DetailGroup | null {
  const { metrics, samples } = input;
  const summary = metrics.summary;
  const legs = (["download", "upload"] as const).filter((leg) => {
    const avg = leg === "download" ? metrics.downloadMbps : metrics.uploadMbps;
    return avg != null || summary?.[leg] != null;
  });
  if (!legs.length) return null;
  const both = metrics.downloadMbps != null && metrics.uploadMbps != null;
  const label = (leg: Leg, text: string) => (both ? `${DIRECTION[leg]} ${text}` : capital(text));
  const rows: [string, string][] = [];
  const notes: string[] = [];
  for (const leg of legs) {
    const avg = leg === "download" ? metrics.downloadMbps : metrics.uploadMbps;
    const totals = summary?.[leg] ?? null;
    if (avg != null) rows.push([label(leg, "average"), `${formatMbps(avg)} Mbps`]);
    const range = throughputRange(samples, leg);
    if (range) rows.push([label(leg, "peak / lowest"), `${formatMbps(range.max)} / ${formatMbps(range.min)} Mbps`]);
    if (totals?.senderMbps != null) rows.push([label(leg, "sender average"), `${formatMbps(totals.senderMbps)} Mbps`]);
    if (totals?.receiverMbps != null) rows.push([label(leg, "receiver average"), `${formatMbps(totals.receiverMbps)} Mbps`]);
    if (totals?.senderMbps != null && totals.receiverMbps != null && totals.senderMbps > 0) {
      const gap = 1 - totals.receiverMbps / totals.senderMbps;
      // A hair of rounding must not hide a gap of exactly 5 %.
      if (gap >= LOSS_NOTE_GAP - 1e-9) {
        const who = both ? `${DIRECTION[leg]}: the` : "The";
        notes.push(`${who} receiver got ${Math.round(gap * 100)}% less than was sent, so data was lost along the path.`);
      }
    }
  }
  return { title: "Throughput", rows, notes, warning: null };
}

function data(metrics: RunMetrics): DetailGroup {
  const omitted = metrics.summary?.omittedSeconds ?? 0;
  const duration =
    omitted > 0
      ? `${(metrics.elapsedSeconds + omitted).toFixed(1)} s, of which the first ${omitted} s warm-up was left out`
      : `${metrics.elapsedSeconds.toFixed(1)} s`;
  return {
    title: "Data",
    rows: [
      ["Transferred", formatBytes(metrics.bytesTransferred)],
      ["Duration", duration],
    ],
    notes: [],
    warning: null,
  };
}

function tcp(metrics: RunMetrics): DetailGroup | null {
  const rows: [string, string][] = [];
  if (metrics.retransmits != null) rows.push(["Retransmits", grouped(metrics.retransmits)]);
  const rtt = metrics.summary?.rtt;
  if (rtt) {
    rows.push(["Round-trip time", `${rtt.meanMs.toFixed(1)} ms average`]);
    if (rtt.minMs != null && rtt.maxMs != null) rows.push(["RTT min / max", `${rtt.minMs.toFixed(1)} / ${rtt.maxMs.toFixed(1)} ms`]);
    else if (rtt.minMs != null) rows.push(["RTT min", `${rtt.minMs.toFixed(1)} ms`]);
    else if (rtt.maxMs != null) rows.push(["RTT max", `${rtt.maxMs.toFixed(1)} ms`]);
  }
  return rows.length ? { title: "TCP", rows, notes: [], warning: null } : null;
}

const legOrder = (t: UdpTotals) => (t.leg === "download" ? 0 : t.leg === "upload" ? 1 : 2);

function udp(input: DetailInput): DetailGroup | null {
  const { metrics } = input;
  const totals = [...(metrics.summary?.udp ?? [])].sort((a, b) => legOrder(a) - legOrder(b));
  const rows: [string, string][] = [];
  if (totals.length) {
    const several = totals.length > 1;
    for (const t of totals) {
      const label = (text: string) => (several && t.leg ? `${DIRECTION[t.leg]} ${text.toLowerCase()}` : text);
      const jitter = t.jitterMs ?? (several ? null : metrics.jitterMs);
      const loss = t.lostPercent ?? (several ? null : metrics.packetLossPercent);
      if (jitter != null) rows.push([label("Jitter"), `${formatMs(jitter)} ms`]);
      if (loss != null) rows.push([label("Packet loss"), `${formatPercent(loss)}%`]);
      rows.push([label("Datagrams lost"), `${grouped(t.lostPackets)} of ${grouped(t.packets)}`]);
      if (t.outOfOrder != null) rows.push([label("Out of order"), grouped(t.outOfOrder)]);
    }
  } else {
    if (metrics.jitterMs != null) rows.push(["Jitter", `${formatMs(metrics.jitterMs)} ms`]);
    if (metrics.packetLossPercent != null) rows.push(["Packet loss", `${formatPercent(metrics.packetLossPercent)}%`]);
  }
  if (rows.length) return { title: "UDP", rows, notes: [], warning: null };
  return input.udpNote ? { title: "UDP", rows: [], notes: [input.udpNote], warning: null } : null;
}

export function cpuNote(hostPercent: number, remotePercent: number): string | null {
  const host = hostPercent >= CPU_BUSY_PERCENT;
  const remote = remotePercent >= CPU_BUSY_PERCENT;
  if (!host && !remote) return null;
  const who = host && remote ? "Both computers were" : host ? "This computer was" : "The server was";
  return `${who} at ${CPU_BUSY_PERCENT}% CPU or more, so the result may show the machine's limit, not the network's.`;
}

function cpu(metrics: RunMetrics): DetailGroup | null {
  const c = metrics.summary?.cpu;
  if (!c) return null;
  return {
    title: "CPU",
    rows: [
      ["This computer", `${Math.round(c.hostPercent)}%`],
      ["Server", `${Math.round(c.remotePercent)}%`],
    ],
    notes: [],
    warning: cpuNote(c.hostPercent, c.remotePercent),
  };
}

function runDetails(input: DetailInput): DetailGroup {
  const rows: [string, string][] = [];
  const s = input.server;
  if (s) {
    rows.push(["Server", serverHost(s)]);
    rows.push(["Port", s.portMax != null && s.portMax > s.port ? `${s.port}–${s.portMax}` : String(s.port)]);
  }
  const protocol = input.protocolLabel ?? input.protocol?.toUpperCase() ?? null;
  if (protocol) rows.push(["Protocol", protocol]);
  return { title: "Run details", rows, notes: [], warning: null };
}

export function detailGroups(input: DetailInput): DetailGroup[] {
  return [throughput(input), data(input.metrics), tcp(input.metrics), udp(input), cpu(input.metrics), runDetails(input)].filter(
    (g): g is DetailGroup => g !== null,
  );
}
