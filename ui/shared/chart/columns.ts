// The charts' series kept as growable typed columns that each new sample extends in place, so a
// live run costs the same per sample at its first minute as at its second hour. NaN marks a gap.
import type { IntervalSample, Leg } from "../records";

const MBPS = 1_000_000;
export const MB_WINDOW = 1_048_576;

const present = (v: number) => v === v;

/** A column of numbers that grows by doubling; its view shares the column's memory. */
export class Column {
  private buf: Float64Array;
  private shown: Float64Array | null = null;
  length = 0;
  // Running figures over the present values, kept as values are put.
  sum = 0;
  count = 0;
  private top = -Infinity;
  private topStale = false;

  constructor(length = 0, capacity = 64) {
    this.buf = new Float64Array(Math.max(capacity, length));
    this.buf.fill(NaN, 0, length);
    this.length = length;
  }

  at(i: number): number {
    return this.buf[i];
  }

  /** The column as it stands, for the plot: a view, not a copy. */
  view(): Float64Array {
    return (this.shown ??= this.buf.subarray(0, this.length));
  }

  /** Adds a gap at the end. */
  grow(): void {
    if (this.length === this.buf.length) this.resize();
    this.buf[this.length++] = NaN;
    this.shown = null;
  }

  /** Opens a gap at row i, moving the later rows down one. */
  open(i: number): void {
    if (this.length === this.buf.length) this.resize();
    this.buf.copyWithin(i + 1, i, this.length);
    this.buf[i] = NaN;
    this.length++;
    this.shown = null;
  }

  put(i: number, v: number): void {
    const old = this.buf[i];
    if (present(old)) {
      this.sum -= old;
      this.count--;
      if (old >= this.top) this.topStale = true;
    }
    this.buf[i] = v;
    this.sum += v;
    this.count++;
    if (v > this.top) this.top = v;
  }

  /** Adds v to the value at row i (a gap counts as 0). */
  add(i: number, v: number): void {
    const old = this.buf[i];
    this.put(i, present(old) ? old + v : v);
  }

  /** Rewrites every present value through f (a change of unit). */
  map(f: (v: number) => number): void {
    this.sum = 0;
    this.top = -Infinity;
    this.topStale = false;
    for (let i = 0; i < this.length; i++) {
      const v = this.buf[i];
      if (!present(v)) continue;
      const w = f(v);
      this.buf[i] = w;
      this.sum += w;
      if (w > this.top) this.top = w;
    }
  }

  average(): number | null {
    return this.count ? this.sum / this.count : null;
  }

  /** The highest present value, or null when none. */
  max(): number | null {
    if (this.topStale) {
      this.top = -Infinity;
      for (let i = 0; i < this.length; i++) if (this.buf[i] > this.top) this.top = this.buf[i];
      this.topStale = false;
    }
    return this.count ? this.top : null;
  }

  private resize(): void {
    const next = new Float64Array(this.buf.length * 2);
    next.set(this.buf);
    this.buf = next;
    this.shown = null;
  }
}

/** Columns aligned on one sorted column of distinct x values. */
export class Aligned {
  readonly xs: Column;
  readonly cols: Column[] = [];
  private hint = 0;

  /** `capacity`: the rows to make room for at first (a fixed list's length). */
  constructor(columns: number, capacity = 64) {
    this.xs = new Column(0, capacity);
    for (let i = 0; i < columns; i++) this.cols.push(new Column(0, capacity));
  }

  get length(): number {
    return this.xs.length;
  }

  /** A new column of gaps, as long as the others. */
  column(): Column {
    const c = new Column(this.xs.length, Math.max(64, this.xs.view().buffer.byteLength / 8));
    this.cols.push(c);
    return c;
  }

  /** The row of x, made (a gap in every column) when x is new. */
  row(x: number): number {
    const xs = this.xs;
    const n = xs.length;
    if (n === 0 || x > xs.at(n - 1)) return this.insert(n, x);
    // A second leg walks the x values of the first one in order: try the row after the last hit.
    const h = this.hint;
    if (xs.at(h) === x) return h;
    if (h + 1 < n && xs.at(h + 1) === x) return (this.hint = h + 1);
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (xs.at(mid) < x) lo = mid + 1;
      else hi = mid;
    }
    return xs.at(lo) === x ? (this.hint = lo) : this.insert(lo, x);
  }

  private insert(i: number, x: number): number {
    if (i === this.xs.length) {
      this.xs.grow();
      for (const c of this.cols) c.grow();
    } else {
      this.xs.open(i);
      for (const c of this.cols) c.open(i);
    }
    this.xs.put(i, x);
    return (this.hint = i);
  }
}

// ---- sample selections ----

export function isThroughputSample(s: IntervalSample): boolean {
  const k = s.legKind;
  return k == null || k === "tcpDownload" || k === "tcpUpload" || k === "custom";
}

export function isStabilitySample(s: IntervalSample): boolean {
  if (s.omitted) return false;
  const hasJitter = s.jitterMs != null;
  if (!hasJitter && s.lostPercent == null) return false;
  if (s.legKind === "udpStability") return true;
  return (s.legKind == null || s.legKind === "custom") && hasJitter;
}

// ---- the four charts' columns ----

export interface StreamKey {
  leg: Leg;
  id: number;
}

const byLegThenId = (a: StreamKey, b: StreamKey) =>
  a.leg === b.leg ? a.id - b.id : a.leg === "download" ? -1 : 1;

/** Download and upload Mbps, and one line per (leg, stream id). */
export class ThroughputColumns {
  readonly table: Aligned;
  readonly down: Column;
  readonly up: Column;
  /** Download first, then upload, by id. */
  streams: StreamKey[] = [];
  lines: Column[] = [];
  private downLines = new Map<number, Column>();
  private upLines = new Map<number, Column>();
  private downOrder: { id: number; col: Column }[] = [];
  private upOrder: { id: number; col: Column }[] = [];
  latestDown: IntervalSample | null = null;

  constructor(capacity?: number) {
    this.table = new Aligned(2, capacity);
    [this.down, this.up] = this.table.cols;
  }

  latestUp: IntervalSample | null = null;

  add(s: IntervalSample): void {
    const r = this.table.row(s.endSeconds);
    const down = s.leg === "download";
    (down ? this.down : this.up).put(r, s.bitsPerSecond / MBPS);
    if (down) this.latestDown = s;
    else this.latestUp = s;
    const streams = s.streams;
    if (!streams) return;
    const lines = down ? this.downLines : this.upLines;
    // Each interval lists its streams in the same order as the one before: remember that order.
    const order = down ? this.downOrder : this.upOrder;
    for (let i = 0; i < streams.length; i++) {
      const p = streams[i];
      let c = order[i];
      if (c === undefined || c.id !== p.id) {
        c = { id: p.id, col: lines.get(p.id) ?? this.newLine(lines, s.leg, p.id) };
        order[i] = c;
      }
      c.col.put(r, p.bitsPerSecond / MBPS);
    }
  }

  private newLine(lines: Map<number, Column>, leg: Leg, id: number): Column {
    const c = this.table.column();
    lines.set(id, c);
    const keyed = [...this.streams.map((k, i) => ({ k, c: this.lines[i] })), { k: { leg, id }, c }];
    keyed.sort((a, b) => byLegThenId(a.k, b.k));
    this.streams = keyed.map((e) => e.k);
    this.lines = keyed.map((e) => e.c);
    return c;
  }
}

/** Jitter in ms and loss in %. */
export class StabilityColumns {
  readonly table = new Aligned(2);
  readonly jitter = this.table.cols[0];
  readonly loss = this.table.cols[1];

  add(s: IntervalSample): void {
    const r = this.table.row(s.endSeconds);
    if (s.jitterMs != null) this.jitter.put(r, s.jitterMs);
    if (s.lostPercent != null) this.loss.put(r, s.lostPercent);
  }
}

/** Retransmits per second, summed over the samples at each x. */
export class RetransmitColumns {
  readonly table = new Aligned(1);
  readonly rate = this.table.cols[0];
  any = false;

  add(s: IntervalSample): void {
    const r = this.table.row(s.endSeconds);
    if (s.retransmits == null) return;
    this.any = true;
    const len = s.endSeconds - s.startSeconds;
    this.rate.add(r, len > 0 ? s.retransmits / len : s.retransmits);
  }
}

export type WindowUnit = "KB" | "MB";

/** Mean RTT in ms and the summed send window in KB, or MB once any window reaches 1 MB. */
export class RttColumns {
  readonly table = new Aligned(4);
  readonly rtt = this.table.cols[0];
  readonly window = this.table.cols[1];
  private readonly rttSum = this.table.cols[2];
  private readonly rttCount = this.table.cols[3];
  unit: WindowUnit = "KB";

  add(s: IntervalSample): void {
    if (s.rttUs == null && s.sndCwnd == null) return;
    if (this.unit === "KB" && (s.sndCwnd ?? 0) >= MB_WINDOW) {
      this.unit = "MB";
      this.window.map((v) => (v * 1024) / MB_WINDOW);
    }
    const r = this.table.row(s.endSeconds);
    if (s.rttUs != null) {
      this.rttSum.add(r, s.rttUs / 1000);
      this.rttCount.add(r, 1);
      this.rtt.put(r, this.rttSum.at(r) / this.rttCount.at(r));
    }
    if (s.sndCwnd != null) this.window.add(r, s.sndCwnd / (this.unit === "MB" ? MB_WINDOW : 1024));
  }
}

let nextId = 0;

/** Every chart's columns for one list of samples, brought up to date with the samples added since. */
export class RunColumns {
  /** Tells one list's columns from another's, so a plot made for one is not fed the other. */
  readonly id = ++nextId;
  readonly throughput: ThroughputColumns;
  readonly stability = new StabilityColumns();
  readonly retransmits = new RetransmitColumns();
  readonly rtt = new RttColumns();
  seen = 0;

  /** `capacity`: room for this many rows in the throughput columns at first. */
  constructor(capacity?: number) {
    this.throughput = new ThroughputColumns(capacity);
  }

  add(s: IntervalSample): void {
    if (isStabilitySample(s)) this.stability.add(s);
    if (s.omitted || !isThroughputSample(s)) return;
    this.throughput.add(s);
    this.retransmits.add(s);
    this.rtt.add(s);
  }
}

const built = new WeakMap<readonly IntervalSample[], RunColumns>();

/**
 * The columns of a list of samples. A list only ever grows at its end (the run store appends in
 * place), so the columns take in just the samples added since the last call.
 */
export function columnsOf(samples: readonly IntervalSample[]): RunColumns {
  let c = built.get(samples);
  if (!c || samples.length < c.seen) {
    // A list given whole (a stored run) is built once at its size; a live one grows from empty.
    c = new RunColumns(Math.max(64, samples.length));
    built.set(samples, c);
  }
  for (let i = c.seen; i < samples.length; i++) c.add(samples[i]);
  c.seen = samples.length;
  return c;
}
