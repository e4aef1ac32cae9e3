import type { HostSample } from "../../shared/records";

export const CHART_WIDTH = 320;
export const CHART_HEIGHT = 120;
/** The axis line; the plot area runs from 4 to 116. */
export const CHART_BASE = 116;
const PLOT_HEIGHT = 112;
const MIN_SPAN_SECONDS = 10;

/** The top of the scale: a round figure a tenth above the largest value. */
export function chartTop(values: readonly number[]): number {
  const max = values.reduce((m, v) => (v > m ? v : m), 0);
  if (!(max > 0)) return 10;
  let exp = Math.floor(Math.log10(max));
  // log10 can land a hair off at exact powers of ten.
  if (10 ** (exp + 1) <= max) exp += 1;
  else if (10 ** exp > max) exp -= 1;
  const step = 10 ** exp;
  const top = Math.ceil((max * 1.1) / step) * step;
  // Below 1 the multiplication leaves binary noise in the label.
  return exp < 0 ? Number(top.toFixed(-exp)) : top;
}

const oneDecimal = (v: number) => Math.round(v * 10) / 10;

export interface ChartPoint {
  x: number;
  y: number;
}

/** Each sample at its end time, on a span of at least 10 s, against the given top. */
export function chartPoints(samples: readonly HostSample[], top: number): ChartPoint[] {
  const span = Math.max(samples.at(-1)?.endSeconds ?? 0, MIN_SPAN_SECONDS);
  return samples.map((s) => ({
    x: oneDecimal((s.endSeconds / span) * CHART_WIDTH),
    y: oneDecimal(CHART_BASE - (s.bitsPerSecond / 1e6 / top) * PLOT_HEIGHT),
  }));
}
