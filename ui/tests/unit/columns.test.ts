import { describe, expect, it } from "vitest";
import { sample } from "../fixtures.mjs";
import { columnsOf, type RunColumns } from "../../shared/chart/columns";
import { buildChartData, buildRetransmitData, buildRttData, buildThroughputSeries } from "../../shared/chart/chartData";
import type { IntervalSample } from "../../shared/records";

const streams = (ids: number[], mbps: number) =>
  ids.map((id) => ({ id, bitsPerSecond: mbps * 1e6 + id, retransmits: null, rttUs: null, sndCwnd: null }));

/** Everything the charts read from the columns, as plain values. */
function shown(c: RunColumns) {
  const col = (v: { view(): Float64Array; average(): number | null; max(): number | null }) => ({
    values: Array.from(v.view()),
    average: v.average(),
    max: v.max(),
  });
  const t = c.throughput;
  return {
    throughput: { xs: Array.from(t.table.xs.view()), down: col(t.down), up: col(t.up), streams: t.streams, lines: t.lines.map(col) },
    stability: { xs: Array.from(c.stability.table.xs.view()), jitter: col(c.stability.jitter), loss: col(c.stability.loss) },
    retransmits: { xs: Array.from(c.retransmits.table.xs.view()), rate: col(c.retransmits.rate), any: c.retransmits.any },
    rtt: { xs: Array.from(c.rtt.table.xs.view()), rtt: col(c.rtt.rtt), window: col(c.rtt.window), unit: c.rtt.unit },
  };
}

/** A run of every shape the columns meet: legs one after another, streams appearing, gaps, repeats. */
function mixedRun(): IntervalSample[] {
  const out: IntervalSample[] = [];
  // Download leg, single stream at first, then four streams (a new set of lines mid-run).
  for (let t = 1; t <= 150; t++)
    out.push(sample(t, "download", 100 + (t % 7), t > 40 ? { streams: streams([5, 7, 9, 11], 25) } : {}));
  // A warm-up interval, never drawn; a sample at an x already held (the later one wins).
  out.push(sample(151, "download", 999, { omitted: true }), sample(150, "download", 50));
  // Upload leg on its own clock: walks the download's x values, then goes past them, with an
  // interval whose end falls between two known x values, and gaps in rtt and window.
  for (let t = 1; t <= 200; t++) {
    const x = t === 75 ? 74.5 : t;
    out.push(
      sample(x, "upload", 40, {
        startSeconds: x - 1,
        retransmits: t % 3 ? t % 5 : null,
        rttUs: t % 4 ? 10_000 + t : null,
        sndCwnd: t % 6 ? (t > 120 ? 1_100_000 : 400_000 + t) : null,
        streams: t > 10 ? streams([6, 8], 20) : undefined,
      }),
    );
  }
  // The UDP step: stability only, some intervals without loss.
  for (let t = 1; t <= 30; t++)
    out.push(sample(t, "upload", 1, { legKind: "udpStability", jitterMs: 0.1 * t, lostPercent: t % 4 ? t / 10 : null }));
  return out;
}

describe("chart columns", () => {
  it("appending one sample at a time gives the columns of building at once", () => {
    const all = mixedRun();
    const growing: IntervalSample[] = [];
    for (const s of all) {
      growing.push(s);
      columnsOf(growing);
    }
    const incremental = shown(columnsOf(growing));
    expect(incremental).toEqual(shown(columnsOf(all.slice())));
    // Streams appear in order: download first, by id; the later set lines up with the x values.
    expect(incremental.throughput.streams.map((k) => `${k.leg}:${k.id}`)).toEqual([
      "download:5", "download:7", "download:9", "download:11", "upload:6", "upload:8",
    ]);
    expect(incremental.rtt.unit).toBe("MB");
  });

  it("agree with the data functions, and keep the rules: later wins, gaps, sorted x", () => {
    const all = mixedRun();
    const c = shown(columnsOf(all));
    const nulls = (v: number[]) => v.map((x) => (Number.isNaN(x) ? null : x));
    const [xs, down, up] = buildChartData(all);
    expect(c.throughput.xs).toEqual(xs);
    expect(nulls(c.throughput.down.values)).toEqual(down);
    expect(nulls(c.throughput.up.values)).toEqual(up);
    expect(xs.indexOf(74.5)).toBe(74);
    expect(down[xs.indexOf(150)]).toBe(50);
    expect(up[xs.indexOf(75)]).toBeNull();
    expect(buildThroughputSeries(all).data.slice(3)).toEqual(c.throughput.lines.map((l) => nulls(l.values)));
    const finite = (v: (number | null)[]) => v.filter((x): x is number => x != null);
    expect(c.throughput.down.average).toBeCloseTo(finite(down).reduce((a, b) => a + b, 0) / finite(down).length, 9);
    expect(c.retransmits.rate.max).toBe(Math.max(...finite(buildRetransmitData(all)[1])));
    const rtt = buildRttData(all);
    expect(rtt.unit).toBe("MB");
    expect(nulls(c.rtt.window.values).map((v) => (v == null ? v : Math.round(v * 1e6)))).toEqual(
      rtt.data[2].map((v) => (v == null ? v : Math.round(v * 1e6))),
    );
  });

  it("a new list starts afresh and a fixed list is built once", () => {
    const a = [sample(1, "download", 10)];
    const first = columnsOf(a);
    expect(columnsOf(a)).toBe(first);
    a.push(sample(2, "download", 30));
    expect(columnsOf(a)).toBe(first);
    expect(first.throughput.down.average()).toBe(20);
    const b = [sample(1, "download", 70)];
    expect(columnsOf(b)).not.toBe(first);
    expect(columnsOf(b).throughput.down.max()).toBe(70);
  });

  it("the largest value drops back when it is overwritten", () => {
    const s = [sample(1, "download", 90), sample(2, "download", 20)];
    const c = columnsOf(s);
    s.push(sample(1, "download", 30));
    expect(columnsOf(s)).toBe(c);
    expect(c.throughput.down.max()).toBe(30);
    expect(c.throughput.down.average()).toBe(25);
  });
});
