import { useMemo } from "react";
import type uPlot from "uplot";
import type { IntervalSample } from "../records";
import { useRunStore } from "../run/runStore";
import { columnsOf } from "./columns";
import {
  formatMbps,
  formatMs,
  formatPercent,
  formatRate,
  formatWindow,
  lastOf,
  retransmitLabel,
  retransmitLegend,
  rttLabel,
  rttLegend,
  stabilityLabel,
  stabilityLegend,
  streamsKey,
} from "./chartData";
import { PlotChart, type ChartFeed, type ChartInput, type ChartView } from "./PlotChart";
import { AXIS_FONT, bars, DashedGrid, drawEndTags, fitLabels, nanGaps, TextWidths, token, withAlpha, xAxis, type EndTag } from "./plotKit";

const BASE = {
  cursor: { show: false },
  legend: { show: false },
  select: { show: false, left: 0, top: 0, width: 0, height: 0 },
} as const;

// uPlot's own width for a vertical axis, kept where an axis names none.
const Y_AXIS_SIZE = 50;

/** A vertical axis; its size is the least it takes, and it widens for longer labels. */
function yAxis(label: (v: number) => string, opts: Partial<uPlot.Axis> = {}): uPlot.Axis {
  const { size, ...rest } = opts;
  return {
    stroke: token("--ink-2"),
    font: AXIS_FONT,
    ticks: { show: false },
    grid: { stroke: token("--border"), width: 1 },
    values: (_u, splits) => splits.map((v) => label(v)),
    ...rest,
    size: fitLabels(typeof size === "number" ? size : Y_AXIS_SIZE),
  };
}

/** x from just before the first point to just after the last, for bar charts. */
function paddedX(xs: ArrayLike<number>): [number, number] {
  if (!xs.length) return [0, 10];
  return [Math.max(0, xs[0] - 0.75), xs[xs.length - 1] + 0.75];
}

function linearX(xs: ArrayLike<number>): [number, number] {
  if (!xs.length) return [0, 10];
  const lo = xs[0] < 0 ? xs[0] : 0;
  const hi = xs[xs.length - 1];
  return [lo, hi > lo ? hi : lo + 1];
}

/** The run in the run store, followed outside rendering. */
const liveRun: ChartFeed = {
  read: () => {
    const { samples, metrics } = useRunStore.getState();
    return { samples, metrics };
  },
  subscribe: (changed) =>
    useRunStore.subscribe((s, prev) => {
      // Samples are appended in place; lastSeq rises with each one.
      if (s.samples !== prev.samples || s.lastSeq !== prev.lastSeq || s.metrics !== prev.metrics) changed();
    }),
};

/** A finished run's fixed samples, or the live run when none are given. */
function useChartInput(samples: readonly IntervalSample[] | undefined): ChartInput | ChartFeed {
  return useMemo(() => (samples === undefined ? liveRun : { samples, metrics: null }), [samples]);
}

// ---- throughput ----

export function throughputView({ samples }: ChartInput): ChartView {
  const cols = columnsOf(samples);
  const t = cols.throughput;
  const { streams } = t;
  const multi = streams.length > 0;
  const dl = t.down.average();
  const ul = t.up.average();
  const tagText = (dir: string, v: number | null) =>
    `${dir} ${multi ? "total " : ""}${formatMbps(v)} Mbps`;
  // The plot's tag widths, kept by the plot that options() builds.
  const widths = new TextWidths();
  const options = (): Omit<uPlot.Options, "width" | "height"> => {
    const grid = new DashedGrid();
    const down = token("--download");
    const up = token("--upload");
    const streamSeries: uPlot.Series[] = streams.map((k) => ({
      label: `${k.leg === "download" ? "Download" : "Upload"} stream ${k.id}`,
      stroke: token(k.leg === "download" ? "--download-stream" : "--upload-stream"),
      width: 1,
      spanGaps: true,
      points: { show: false },
    }));
    return {
      ...BASE,
      padding: [12, 12, 0, 0],
      scales: {
        x: { time: false, range: (u) => linearX(u.data[0]) },
        y: { range: () => [0, Math.max(10, 1.15 * Math.max(t.down.max() ?? 0, t.up.max() ?? 0))] },
      },
      axes: [xAxis(), yAxis((v) => `${v} M`, { grid: grid.grid() })],
      // Streams first so the two totals are drawn above them.
      series: [
        {},
        ...streamSeries,
        { label: "Download", stroke: down, width: 2.5, spanGaps: true, points: { show: false } },
        { label: "Upload", stroke: up, width: 2.5, spanGaps: true, points: { show: false } },
      ],
      hooks: {
        drawAxes: [grid.draw],
        draw: [
          (u) => {
            const n = streams.length;
            const d = u.data[n + 1];
            const p = u.data[n + 2];
            drawEndTags(u, [
              { series: n + 1, text: tagText("Download", lastOf(d)), color: down, dy: -14, dot: true },
              { series: n + 2, text: tagText("Upload", lastOf(p)), color: up, dy: -14, dot: true, avoid: 0 },
            ], widths);
          },
        ],
      },
    };
  };
  // Data order follows the series order above.
  const plotData: uPlot.AlignedData = [t.table.xs.view(), ...t.lines.map((c) => c.view()), t.down.view(), t.up.view()];
  const label =
    "Chart of download and upload speed over time" +
    (multi ? `, with each of ${streams.length} streams as a thin line` : "");
  return {
    key: `${cols.id}:${streamsKey(streams)}`,
    options,
    data: plotData,
    legend: [
      dl != null ? `Download (Avg ${formatMbps(dl)} Mbps)` : "Download",
      ul != null ? `Upload (Avg ${formatMbps(ul)} Mbps)` : "Upload",
      multi ? "Each stream (thin lines)" : null,
    ],
    label,
  };
}

export function ThroughputChart(props: { samples?: readonly IntervalSample[]; className?: string }) {
  const input = useChartInput(props.samples);
  return (
    <PlotChart
      testId="throughput"
      height={220}
      className={props.className}
      input={input}
      swatches={["download", "upload", "streams"]}
      view={throughputView}
    />
  );
}

// ---- stability ----

export function stabilityView({ samples, metrics }: ChartInput, totalLoss?: number | null): ChartView {
  const cols = columnsOf(samples);
  const st = cols.stability;
  const total = totalLoss ?? metrics?.packetLossPercent ?? null;
  const figures = { jitter: st.jitter.average(), loss: st.table.length ? (total ?? st.loss.average()) : null };
  const legend = stabilityLegend(figures);
  const widths = new TextWidths();
  const options = (): Omit<uPlot.Options, "width" | "height"> => {
    const grid = new DashedGrid();
    const jitter = token("--jitter");
    const loss = token("--loss");
    return {
      ...BASE,
      padding: [12, 0, 0, 0],
      scales: {
        x: { time: false, range: (u) => paddedX(u.data[0]) },
        y: { range: () => [0, Math.max(2, 1.25 * (st.jitter.max() ?? 0))] },
        loss: { range: () => [0, Math.max(5, 1.2 * (st.loss.max() ?? 0))] },
      },
      axes: [
        xAxis(28),
        yAxis((v) => `${v} ms`, { size: 48, grid: grid.grid() }),
        yAxis((v) => `${v} %`, { size: 48, side: 1, scale: "loss", grid: { show: false } }),
      ],
      series: [
        {},
        { label: "Jitter", stroke: jitter, width: 2.5, spanGaps: false, gaps: nanGaps, points: { show: false } },
        {
          label: "Packet loss",
          scale: "loss",
          stroke: loss,
          fill: loss,
          width: 0,
          paths: bars(),
          points: { show: false },
        },
      ],
      hooks: {
        drawAxes: [grid.draw],
        draw: [
          (u) => {
            const j = lastOf(u.data[1]);
            const l = lastOf(u.data[2]);
            const tags: EndTag[] = [
              { series: 1, text: `Jitter ${j == null ? "" : formatMs(j)} ms`, color: jitter, dy: -14, dot: true },
              {
                series: 2,
                text: `Loss ${l == null ? "" : formatPercent(l)} %`,
                color: loss,
                dy: -14,
                dot: false,
                avoid: 0,
              },
            ];
            drawEndTags(u, tags, widths);
          },
        ],
      },
    };
  };
  return {
    key: `${cols.id}:stability`,
    options,
    data: [st.table.xs.view(), st.jitter.view(), st.loss.view()],
    legend: [legend.jitter, legend.loss],
    label: stabilityLabel(figures),
  };
}

export function StabilityChart(props: {
  samples?: readonly IntervalSample[];
  totalLoss?: number | null;
  className?: string;
}) {
  const { totalLoss } = props;
  const input = useChartInput(props.samples);
  return (
    <PlotChart
      testId="stability"
      height={140}
      className={props.className}
      input={input}
      swatches={["jitter", "loss"]}
      view={(input) => stabilityView(input, totalLoss)}
    />
  );
}

// ---- retransmits ----

export function retransmitsView({ samples, metrics }: ChartInput, totalRetransmits?: number | null): ChartView {
  const cols = columnsOf(samples);
  const r = cols.retransmits;
  const total = totalRetransmits ?? metrics?.retransmits ?? null;
  const figures = r.rate.count ? { sum: r.rate.sum, peak: r.rate.max() ?? 0 } : null;
  const widths = new TextWidths();
  const options = (): Omit<uPlot.Options, "width" | "height"> => {
    const color = token("--retransmits");
    return {
      ...BASE,
      padding: [12, 12, 0, 0],
      scales: {
        x: { time: false, range: (u) => paddedX(u.data[0]) },
        y: { range: () => [0, Math.max(5, Math.ceil(1.25 * (r.rate.max() ?? 0)))] },
      },
      axes: [xAxis(28), yAxis((v) => `${v}/s`, { size: 48 })],
      series: [
        {},
        {
          label: "Retransmits",
          stroke: color,
          fill: color,
          width: 0,
          paths: bars(),
          points: { show: false },
        },
      ],
      hooks: {
        draw: [
          (u) => {
            const r = lastOf(u.data[1]);
            drawEndTags(u, [
              { series: 1, text: `${r == null ? "" : formatRate(r)}/s`, color, dy: -14, dot: false },
            ], widths);
          },
        ],
      },
    };
  };
  return {
    key: `${cols.id}:retransmits`,
    options,
    data: [r.table.xs.view(), r.rate.view()],
    legend: [retransmitLegend(figures, total)],
    label: retransmitLabel(figures, total),
  };
}

export function RetransmitsChart(props: {
  samples?: readonly IntervalSample[];
  totalRetransmits?: number | null;
  className?: string;
}) {
  const input = useChartInput(props.samples);
  return (
    <PlotChart
      testId="retransmits"
      height={120}
      className={props.className}
      input={input}
      swatches={["retransmits"]}
      view={(input) => retransmitsView(input, props.totalRetransmits)}
    />
  );
}

// ---- round trip and window ----

export function rttView({ samples }: ChartInput): ChartView {
  const cols = columnsOf(samples);
  const d = cols.rtt;
  const figures = { rtt: d.rtt.average(), window: d.window.max(), unit: d.unit };
  const legend = rttLegend(figures);
  const widths = new TextWidths();
  const options = (): Omit<uPlot.Options, "width" | "height"> => {
    const rtt = token("--rtt");
    const cwnd = token("--cwnd");
    return {
      ...BASE,
      padding: [12, 0, 0, 0],
      scales: {
        x: { time: false, range: (u) => linearX(u.data[0]) },
        y: { range: () => [0, Math.max(1, 1.25 * (d.rtt.max() ?? 0))] },
        win: { range: () => [0, Math.max(1, 1.2 * (d.window.max() ?? 0))] },
      },
      axes: [
        xAxis(28),
        yAxis((v) => `${v} ms`, { size: 52 }),
        yAxis((v) => `${v} ${figures.unit}`, { size: 60, side: 1, scale: "win", grid: { show: false } }),
      ],
      series: [
        {},
        { label: "Round-trip time", stroke: rtt, width: 2, spanGaps: false, gaps: nanGaps, points: { show: false } },
        {
          label: "Send window",
          scale: "win",
          stroke: cwnd,
          fill: withAlpha(cwnd, 0.1),
          width: 1.5,
          spanGaps: false,
          gaps: nanGaps,
          points: { show: false },
        },
      ],
      hooks: {
        draw: [
          (u) => {
            const r = lastOf(u.data[1]);
            const w = lastOf(u.data[2]);
            drawEndTags(u, [
              { series: 1, text: `RTT ${r == null ? "" : formatMs(r)} ms`, color: rtt, dy: -14, dot: true },
              {
                series: 2,
                text: `Window ${w == null ? "" : formatWindow(w, figures.unit)}`,
                color: cwnd,
                dy: 16,
                dot: true,
                avoid: 0,
              },
            ], widths);
          },
        ],
      },
    };
  };
  return {
    key: `${cols.id}:rtt:${figures.unit}`,
    options,
    data: [d.table.xs.view(), d.rtt.view(), d.window.view()],
    legend: [legend.rtt, legend.window],
    label: rttLabel(figures),
  };
}

export function RttChart(props: { samples?: readonly IntervalSample[]; className?: string }) {
  const input = useChartInput(props.samples);
  return (
    <PlotChart
      testId="rtt"
      height={160}
      className={props.className}
      input={input}
      swatches={["rtt", "cwnd"]}
      view={rttView}
    />
  );
}
