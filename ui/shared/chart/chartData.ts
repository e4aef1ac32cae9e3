import type { IntervalSample, Leg } from "../records";

export type Value = number | null;
export type Series = Value[];

const MBPS = 1_000_000;
const MB_WINDOW = 1_048_576;

// ---- sample selections ----

export function isThroughputSample(s: IntervalSample): boolean {
  const k = s.legKind;
  return k == null || k === "tcpDownload" || k === "tcpUpload" || k === "custom";
}

export function measuredSamples(samples: readonly IntervalSample[]): IntervalSample[] {
  return samples.filter((s) => !s.omitted && isThroughputSample(s));
}

export function isStabilitySample(s: IntervalSample): boolean {
  if (s.omitted) return false;
  const hasJitter = s.jitterMs != null;
  if (!hasJitter && s.lostPercent == null) return false;
  if (s.legKind === "udpStability") return true;
  return (s.legKind == null || s.legKind === "custom") && hasJitter;
}

export function stabilitySamples(samples: readonly IntervalSample[]): IntervalSample[] {
  return samples.filter(isStabilitySample);
}

/** The sorted distinct x values (endSeconds) of the given samples. */
function xsOf(samples: readonly IntervalSample[]): number[] {
  const set = new Set<number>();
  for (const s of samples) set.add(s.endSeconds);
  return [...set].sort((a, b) => a - b);
}

function indexer(xs: number[]): Map<number, number> {
  const m = new Map<number, number>();
  xs.forEach((x, i) => m.set(x, i));
  return m;
}

const gaps = (n: number): Series => new Array<Value>(n).fill(null);

// ---- throughput ----

/** [x, download Mbps, upload Mbps]. */
export function buildChartData(samples: readonly IntervalSample[]): [number[], Series, Series] {
  const m = measuredSamples(samples);
  const xs = xsOf(m);
  const at = indexer(xs);
  const down = gaps(xs.length);
  const up = gaps(xs.length);
  for (const s of m) {
    const i = at.get(s.endSeconds)!;
    (s.leg === "download" ? down : up)[i] = s.bitsPerSecond / MBPS;
  }
  return [xs, down, up];
}

export interface StreamKey {
  leg: Leg;
  id: number;
}

export interface ThroughputSeries {
  data: [number[], ...Series[]];
  streams: StreamKey[];
}

/** [x, download, upload, one series per stream], streams download first, by id. */
export function buildThroughputSeries(samples: readonly IntervalSample[]): ThroughputSeries {
  const m = measuredSamples(samples);
  const [xs, down, up] = buildChartData(samples);
  // Numeric keys: this runs on every repaint over every stream point of the run.
  const code = (leg: Leg, id: number) => (leg === "download" ? 0 : 2 ** 32) + id;
  const keys = new Map<number, StreamKey>();
  for (const s of m) {
    if (!s.streams) continue;
    for (const p of s.streams) {
      const k = code(s.leg, p.id);
      if (!keys.has(k)) keys.set(k, { leg: s.leg, id: p.id });
    }
  }
  const streams = [...keys.values()].sort((a, b) =>
    a.leg === b.leg ? a.id - b.id : a.leg === "download" ? -1 : 1,
  );
  const slot = new Map<number, number>();
  streams.forEach((k, i) => slot.set(code(k.leg, k.id), i));
  const lines = streams.map(() => gaps(xs.length));
  if (streams.length) {
    const at = indexer(xs);
    for (const s of m) {
      if (!s.streams) continue;
      const i = at.get(s.endSeconds)!;
      for (const p of s.streams) lines[slot.get(code(s.leg, p.id))!][i] = p.bitsPerSecond / MBPS;
    }
  }
  return { data: [xs, down, up, ...lines], streams };
}

export function streamsKey(streams: readonly StreamKey[]): string {
  return streams.map((k) => `${k.leg}:${k.id}`).join(",");
}

export function throughputRange(
  samples: readonly IntervalSample[],
  leg: Leg,
): { max: number; min: number } | null {
  let max = -Infinity;
  let min = Infinity;
  for (const s of measuredSamples(samples)) {
    if (s.leg !== leg) continue;
    const v = s.bitsPerSecond / MBPS;
    if (v > max) max = v;
    if (v < min) min = v;
  }
  return max === -Infinity ? null : { max, min };
}

// ---- stability ----

export type StabilityData = [number[], Series, Series];

export function hasStabilitySamples(samples: readonly IntervalSample[]): boolean {
  return samples.some(isStabilitySample);
}

/** [x, jitter ms, loss %]. */
export function buildStabilityData(samples: readonly IntervalSample[]): StabilityData {
  const st = stabilitySamples(samples);
  const xs = xsOf(st);
  const at = indexer(xs);
  const jitter = gaps(xs.length);
  const loss = gaps(xs.length);
  for (const s of st) {
    const i = at.get(s.endSeconds)!;
    if (s.jitterMs != null) jitter[i] = s.jitterMs;
    if (s.lostPercent != null) loss[i] = s.lostPercent;
  }
  return [xs, jitter, loss];
}

function stabilityFigures(data: StabilityData, totalLoss: number | null | undefined) {
  const jitter = average(data[1]);
  const loss = totalLoss ?? average(data[2]);
  return { jitter, loss: data[0].length ? loss : null };
}

export function stabilityLegend(data: StabilityData, totalLoss?: number | null): { jitter: string; loss: string } {
  const f = stabilityFigures(data, totalLoss);
  return {
    jitter: f.jitter != null ? `Jitter (Avg ${formatMs(f.jitter)} ms)` : "Jitter",
    loss: f.loss != null ? `Packet loss (${formatPercent(f.loss)} %)` : "Packet loss",
  };
}

export function stabilityLabel(data: StabilityData, totalLoss?: number | null): string {
  const f = stabilityFigures(data, totalLoss);
  const parts: string[] = [];
  if (f.jitter != null) parts.push(`Average jitter ${formatMs(f.jitter)} ms`);
  if (f.loss != null) parts.push(`packet loss ${formatPercent(f.loss)} %`);
  const base = "Chart of jitter and packet loss over time";
  return parts.length ? `${base}. ${parts.join(", ")}.` : base;
}

// ---- retransmits ----

export type RetransmitData = [number[], Series];

export function hasRetransmits(samples: readonly IntervalSample[]): boolean {
  return measuredSamples(samples).some((s) => s.retransmits != null);
}

/** [x, retransmits per second]; an x where no sample reported them is a gap. */
export function buildRetransmitData(samples: readonly IntervalSample[]): RetransmitData {
  const m = measuredSamples(samples);
  const xs = xsOf(m);
  const at = indexer(xs);
  const rate = gaps(xs.length);
  for (const s of m) {
    if (s.retransmits == null) continue;
    const i = at.get(s.endSeconds)!;
    const len = s.endSeconds - s.startSeconds;
    const v = len > 0 ? s.retransmits / len : s.retransmits;
    rate[i] = (rate[i] ?? 0) + v;
  }
  return [xs, rate];
}

function retransmitFigures(data: RetransmitData, total: number | null | undefined) {
  const values = data[1].filter((v): v is number => v != null);
  if (!values.length) return null;
  const sum = values.reduce((a, b) => a + b, 0);
  return { total: total ?? Math.round(sum), peak: Math.round(Math.max(...values)) };
}

export function retransmitLegend(data: RetransmitData, total?: number | null): string {
  const f = retransmitFigures(data, total);
  return f ? `TCP retransmits (${f.total} total, peak ${f.peak}/s)` : "TCP retransmits";
}

export function retransmitLabel(data: RetransmitData, total?: number | null): string {
  const f = retransmitFigures(data, total);
  const base = "Chart of TCP retransmits per second";
  return f ? `${base}. ${f.total} in total, at most ${f.peak} in one second.` : base;
}

// ---- round trip and window ----

export type WindowUnit = "KB" | "MB";
export interface RttData {
  data: [number[], Series, Series];
  unit: WindowUnit;
}

export function hasRttOrWindow(samples: readonly IntervalSample[]): boolean {
  return measuredSamples(samples).some((s) => s.rttUs != null || s.sndCwnd != null);
}

/** [x, RTT ms (mean at x), window (sum at x) in KB or MB]. */
export function buildRttData(samples: readonly IntervalSample[]): RttData {
  const m = measuredSamples(samples).filter((s) => s.rttUs != null || s.sndCwnd != null);
  const unit: WindowUnit = m.some((s) => (s.sndCwnd ?? 0) >= MB_WINDOW) ? "MB" : "KB";
  const div = unit === "MB" ? MB_WINDOW : 1024;
  const xs = xsOf(m);
  const at = indexer(xs);
  const rttSum = new Array<number>(xs.length).fill(0);
  const rttN = new Array<number>(xs.length).fill(0);
  const win = gaps(xs.length);
  for (const s of m) {
    const i = at.get(s.endSeconds)!;
    if (s.rttUs != null) {
      rttSum[i] += s.rttUs / 1000;
      rttN[i] += 1;
    }
    if (s.sndCwnd != null) win[i] = (win[i] ?? 0) + s.sndCwnd / div;
  }
  const rtt: Series = rttSum.map((v, i) => (rttN[i] ? v / rttN[i] : null));
  return { data: [xs, rtt, win], unit };
}

export function rttLegend(d: RttData): { rtt: string; window: string } {
  const avg = average(d.data[1]);
  const max = maxOf(d.data[2]);
  return {
    rtt: avg != null ? `Round-trip time (Avg ${formatMs(avg)} ms)` : "Round-trip time",
    window: max != null ? `Send window (max ${formatWindow(max, d.unit)})` : "Send window",
  };
}

export function rttLabel(d: RttData): string {
  const avg = average(d.data[1]);
  const max = maxOf(d.data[2]);
  const parts: string[] = [];
  if (avg != null) parts.push(`Average round-trip time ${formatMs(avg)} ms`);
  if (max != null) parts.push(`largest window ${formatWindow(max, d.unit)}`);
  const base = "Chart of round-trip time and send window over time";
  return parts.length ? `${base}. ${parts.join(", ")}.` : base;
}

// ---- small helpers and formats ----

export function average(values: readonly Value[]): number | null {
  let sum = 0;
  let n = 0;
  for (const v of values) {
    if (v == null || !Number.isFinite(v)) continue;
    sum += v;
    n++;
  }
  return n ? sum / n : null;
}

export function lastOf(values: readonly Value[]): number | null {
  for (let i = values.length - 1; i >= 0; i--) {
    const v = values[i];
    if (v != null) return v;
  }
  return null;
}

export function maxOf(values: readonly Value[]): number | null {
  let max: number | null = null;
  for (const v of values) if (v != null && (max == null || v > max)) max = v;
  return max;
}

export function formatMbps(v: number | null | undefined): string {
  if (v == null || !Number.isFinite(v)) return "—";
  if (v >= 10) return Math.round(v).toString();
  return v.toFixed(1);
}

export function formatMs(v: number): string {
  return v < 1 ? v.toFixed(2) : v.toFixed(1);
}

export function formatPercent(v: number): string {
  if (v === 0) return "0";
  return v < 1 ? v.toFixed(2) : v.toFixed(1);
}

export function formatWindow(v: number, unit: WindowUnit): string {
  return `${unit === "MB" ? v.toFixed(1) : Math.round(v).toString()} ${unit}`;
}

export function formatRate(v: number): string {
  return Number.isInteger(v) || v >= 10 ? Math.round(v).toString() : v.toFixed(1);
}
