import type { IntervalSample, Leg } from "../records";
import { columnsOf, isStabilitySample, isThroughputSample, type Column, type StreamKey, type WindowUnit } from "./columns";

export { isStabilitySample, isThroughputSample, type StreamKey, type WindowUnit };

export type Value = number | null;
export type Series = Value[];

const MBPS = 1_000_000;

// ---- sample selections ----

export function measuredSamples(samples: readonly IntervalSample[]): IntervalSample[] {
  return samples.filter((s) => !s.omitted && isThroughputSample(s));
}

export function stabilitySamples(samples: readonly IntervalSample[]): IntervalSample[] {
  return samples.filter(isStabilitySample);
}

/** A column as a plain list, its gaps as null. */
function seriesOf(c: Column): Series {
  return Array.from(c.view(), (v) => (v === v ? v : null));
}

const xsOf = (c: Column): number[] => Array.from(c.view());

// ---- throughput ----

/** [x, download Mbps, upload Mbps]. */
export function buildChartData(samples: readonly IntervalSample[]): [number[], Series, Series] {
  const t = columnsOf(samples).throughput;
  return [xsOf(t.table.xs), seriesOf(t.down), seriesOf(t.up)];
}

export interface ThroughputSeries {
  data: [number[], ...Series[]];
  streams: StreamKey[];
}

/** [x, download, upload, one series per stream], streams download first, by id. */
export function buildThroughputSeries(samples: readonly IntervalSample[]): ThroughputSeries {
  const t = columnsOf(samples).throughput;
  return {
    data: [xsOf(t.table.xs), seriesOf(t.down), seriesOf(t.up), ...t.lines.map(seriesOf)],
    streams: t.streams,
  };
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
  return columnsOf(samples).stability.table.length > 0;
}

/** [x, jitter ms, loss %]. */
export function buildStabilityData(samples: readonly IntervalSample[]): StabilityData {
  const st = columnsOf(samples).stability;
  return [xsOf(st.table.xs), seriesOf(st.jitter), seriesOf(st.loss)];
}

/** What the stability legend and name tell: the average jitter and the loss, when there are points. */
export interface StabilityFigures {
  jitter: number | null;
  loss: number | null;
}

export function stabilityFigures(data: StabilityData, totalLoss?: number | null): StabilityFigures {
  const loss = totalLoss ?? average(data[2]);
  return { jitter: average(data[1]), loss: data[0].length ? loss : null };
}

export function stabilityLegend(
  data: StabilityData | StabilityFigures,
  totalLoss?: number | null,
): { jitter: string; loss: string } {
  const f = Array.isArray(data) ? stabilityFigures(data, totalLoss) : data;
  return {
    jitter: f.jitter != null ? `Jitter (Avg ${formatMs(f.jitter)} ms)` : "Jitter",
    loss: f.loss != null ? `Packet loss (${formatPercent(f.loss)} %)` : "Packet loss",
  };
}

export function stabilityLabel(data: StabilityData | StabilityFigures, totalLoss?: number | null): string {
  const f = Array.isArray(data) ? stabilityFigures(data, totalLoss) : data;
  const parts: string[] = [];
  if (f.jitter != null) parts.push(`Average jitter ${formatMs(f.jitter)} ms`);
  if (f.loss != null) parts.push(`packet loss ${formatPercent(f.loss)} %`);
  const base = "Chart of jitter and packet loss over time";
  return parts.length ? `${base}. ${parts.join(", ")}.` : base;
}

// ---- retransmits ----

export type RetransmitData = [number[], Series];

export function hasRetransmits(samples: readonly IntervalSample[]): boolean {
  return columnsOf(samples).retransmits.any;
}

/** [x, retransmits per second]; an x where no sample reported them is a gap. */
export function buildRetransmitData(samples: readonly IntervalSample[]): RetransmitData {
  const r = columnsOf(samples).retransmits;
  return [xsOf(r.table.xs), seriesOf(r.rate)];
}

/** The sum and the peak of the per-second values, when there are any. */
export interface RetransmitFigures {
  sum: number;
  peak: number;
}

function retransmitFigures(data: RetransmitData | RetransmitFigures | null, total: number | null | undefined) {
  let f = data;
  if (Array.isArray(data)) {
    const values = data[1].filter((v): v is number => v != null);
    f = values.length ? { sum: values.reduce((a, b) => a + b, 0), peak: Math.max(...values) } : null;
  }
  if (!f || Array.isArray(f)) return null;
  return { total: total ?? Math.round(f.sum), peak: Math.round(f.peak) };
}

export function retransmitLegend(data: RetransmitData | RetransmitFigures | null, total?: number | null): string {
  const f = retransmitFigures(data, total);
  return f ? `TCP retransmits (${f.total} total, peak ${f.peak}/s)` : "TCP retransmits";
}

export function retransmitLabel(data: RetransmitData | RetransmitFigures | null, total?: number | null): string {
  const f = retransmitFigures(data, total);
  const base = "Chart of TCP retransmits per second";
  return f ? `${base}. ${f.total} in total, at most ${f.peak} in one second.` : base;
}

// ---- round trip and window ----

export interface RttData {
  data: [number[], Series, Series];
  unit: WindowUnit;
}

/** What the round-trip legend and name tell. */
export interface RttFigures {
  rtt: number | null;
  window: number | null;
  unit: WindowUnit;
}

export function hasRttOrWindow(samples: readonly IntervalSample[]): boolean {
  return columnsOf(samples).rtt.table.length > 0;
}

/** [x, RTT ms (mean at x), window (sum at x) in KB or MB]. */
export function buildRttData(samples: readonly IntervalSample[]): RttData {
  const r = columnsOf(samples).rtt;
  return { data: [xsOf(r.table.xs), seriesOf(r.rtt), seriesOf(r.window)], unit: r.unit };
}

const rttFigures = (d: RttData | RttFigures): RttFigures =>
  "data" in d ? { rtt: average(d.data[1]), window: maxOf(d.data[2]), unit: d.unit } : d;

export function rttLegend(d: RttData | RttFigures): { rtt: string; window: string } {
  const f = rttFigures(d);
  return {
    rtt: f.rtt != null ? `Round-trip time (Avg ${formatMs(f.rtt)} ms)` : "Round-trip time",
    window: f.window != null ? `Send window (max ${formatWindow(f.window, f.unit)})` : "Send window",
  };
}

export function rttLabel(d: RttData | RttFigures): string {
  const f = rttFigures(d);
  const parts: string[] = [];
  if (f.rtt != null) parts.push(`Average round-trip time ${formatMs(f.rtt)} ms`);
  if (f.window != null) parts.push(`largest window ${formatWindow(f.window, f.unit)}`);
  const base = "Chart of round-trip time and send window over time";
  return parts.length ? `${base}. ${parts.join(", ")}.` : base;
}

// ---- small helpers and formats ----

export function average(values: ArrayLike<Value | undefined>): number | null {
  let sum = 0;
  let n = 0;
  for (let i = 0; i < values.length; i++) {
    const v = values[i];
    if (v == null || !Number.isFinite(v)) continue;
    sum += v;
    n++;
  }
  return n ? sum / n : null;
}

/** The last present value; a typed column's gaps (NaN) count as absent. */
export function lastOf(values: ArrayLike<Value | undefined>): number | null {
  for (let i = values.length - 1; i >= 0; i--) {
    const v = values[i];
    if (v != null && v === v) return v;
  }
  return null;
}

export function maxOf(values: ArrayLike<Value | undefined>): number | null {
  let max: number | null = null;
  for (let i = 0; i < values.length; i++) {
    const v = values[i];
    if (v != null && (max == null || v > max)) max = v;
  }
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
