import { useEffect, useLayoutEffect, useRef } from "react";
import "./localeGuard";
import uPlot from "uplot";
import type { IntervalSample, RunMetrics } from "../records";

export interface ChartInput {
  samples: readonly IntervalSample[];
  metrics: RunMetrics | null;
}

/** Input that changes while the plot is shown (a live run), followed outside rendering. */
export interface ChartFeed {
  read: () => ChartInput;
  /** Calls `changed` after each change of the input; answers how to stop. */
  subscribe: (changed: () => void) => () => void;
}

export interface ChartView {
  /** The set of series; the plot is built afresh when it changes. */
  key: string;
  options: () => Omit<uPlot.Options, "width" | "height">;
  data: uPlot.AlignedData;
  /** One text per legend item; null hides the item. */
  legend: (string | null)[];
  label: string;
}

export interface PlotChartProps {
  height: number;
  className?: string;
  swatches: string[];
  view: (input: ChartInput) => ChartView;
  /** A finished run's fixed input, or the feed of a live one. */
  input: ChartInput | ChartFeed;
  testId?: string;
}

const MIN_FIRST_WIDTH = 320;

/** Sets an element's text; a text node already there keeps its place and only its characters change. */
function setText(el: HTMLElement, text: string) {
  const node = el.firstChild;
  if (node instanceof Text && node === el.lastChild) {
    if (node.data !== text) node.data = text;
  } else if (el.textContent !== text) el.textContent = text;
}

/**
 * One plot that repaints itself from its input. Given a feed it listens outside rendering, so a
 * new sample touches only the canvas and the legend texts.
 */
export function PlotChart(props: PlotChartProps) {
  const holder = useRef<HTMLDivElement>(null);
  const legend = useRef<(HTMLSpanElement | null)[]>([]);
  const item = useRef<(HTMLSpanElement | null)[]>([]);
  const viewFn = useRef(props.view);
  // Before the painting effect below, so its first paint already uses this render's view.
  useLayoutEffect(() => {
    viewFn.current = props.view;
  });
  const { input: source, height } = props;

  useEffect(() => {
    const el = holder.current;
    if (!el) return;
    let plot: uPlot | null = null;
    let key: string | null = null;
    let frame = 0;
    const feed = "read" in source ? source : null;
    let input = "read" in source ? source.read() : source;

    const paint = () => {
      frame = 0;
      const v = viewFn.current(input);
      if (!plot || key !== v.key) {
        plot?.destroy();
        const width = Math.max(el.clientWidth, plot ? 0 : MIN_FIRST_WIDTH);
        plot = new uPlot({ ...v.options(), width, height }, v.data, el);
        key = v.key;
        plot.ctx.canvas.setAttribute("role", "img");
      } else {
        plot.setData(v.data);
      }
      // Only what changed is written: each write makes WebKit look again at the element's style.
      const canvas = plot.ctx.canvas;
      if (canvas.getAttribute("aria-label") !== v.label) canvas.setAttribute("aria-label", v.label);
      v.legend.forEach((text, i) => {
        const t = legend.current[i];
        const box = item.current[i];
        if (t) setText(t, text ?? "");
        if (box && box.hidden !== (text === null)) box.hidden = text === null;
      });
    };
    const schedule = () => {
      if (frame) return;
      frame = requestAnimationFrame(paint);
    };
    paint();

    const unsub = feed
      ? feed.subscribe(() => {
          input = feed.read();
          schedule();
        })
      : () => {};

    let lastWidth = el.clientWidth;
    const ro = new ResizeObserver(() => {
      const w = el.clientWidth;
      if (!plot || w === lastWidth || w <= 0) return;
      lastWidth = w;
      plot.setSize({ width: w, height });
    });
    ro.observe(el);

    return () => {
      unsub();
      ro.disconnect();
      if (frame) cancelAnimationFrame(frame);
      plot?.destroy();
    };
  }, [source, height]);

  return (
    <div className={`chart ${props.className ?? ""}`} data-chart={props.testId}>
      <div ref={holder} className="chart-canvas" style={{ minHeight: height }} />
      <div className="chart-legend">
        {props.swatches.map((sw, i) => (
          <span
            key={i}
            className="chart-legend-item"
            ref={(n) => {
              item.current[i] = n;
            }}
          >
            <span className={`swatch swatch-${sw}`} aria-hidden="true" />
            <span
              ref={(n) => {
                legend.current[i] = n;
              }}
            />
          </span>
        ))}
      </div>
    </div>
  );
}
