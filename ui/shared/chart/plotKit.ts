import "./localeGuard";
import uPlot from "uplot";

export const AXIS_FONT = '12px "Inter Variable", "Inter", system-ui, sans-serif';
export const LABEL_FONT = '600 12px "Inter Variable", "Inter", system-ui, sans-serif';

export const TOKEN_FALLBACK: Record<string, string> = {
  "--download": "#2563eb",
  "--upload": "#c2570c",
  "--download-stream": "#5c8af0",
  "--upload-stream": "#ce793d",
  "--jitter": "#15855d",
  "--loss": "#9e6b00",
  "--retransmits": "#4a5568",
  "--rtt": "#6b46c1",
  "--cwnd": "#0e7490",
  "--border": "#e1e5eb",
  "--ink-2": "#566072",
};

/**
 * A design token from the root element. A plot reads its colours as it is built: reading the page's
 * style while drawing would make WebKit settle the style of the whole page in every frame.
 */
export function token(name: string): string {
  const fallback = TOKEN_FALLBACK[name] ?? "#000";
  if (typeof document === "undefined") return fallback;
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

/** The colour with the given opacity, for fills. */
export function withAlpha(color: string, alpha: number): string {
  const m = /^#([0-9a-f]{6})$/i.exec(color);
  if (!m) return color;
  const n = parseInt(m[1], 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}

/** The index of the last present value; a typed column's gaps (NaN) count as absent. */
export function lastIndex(values: ArrayLike<number | null | undefined>): number {
  for (let i = values.length - 1; i >= 0; i--) {
    const v = values[i];
    if (v != null && v === v) return i;
  }
  return -1;
}

/**
 * The gaps of a typed column, where NaN stands for the null that uPlot looks for in plain lists:
 * each run of NaN hides the line from the point before it to the point after it.
 */
export const nanGaps: uPlot.Series.GapsRefiner = (u, seriesIdx, idx0, idx1, nullGaps) => {
  const xs = u.data[0];
  const ys = u.data[seriesIdx];
  const px = (i: number) => Math.round(u.valToPos(xs[i], "x", true));
  const found = nullGaps.slice();
  for (let i = idx0; i <= idx1; i++) {
    const v = ys[i];
    if (v == null || v === v) continue;
    let to = i;
    while (to < idx1 && Number.isNaN(ys[to + 1])) to++;
    const from = px(i > 0 ? i - 1 : i);
    const end = px(to + 1 < xs.length ? to + 1 : to);
    if (end >= from) found.push([from, end]);
    i = to;
  }
  return found;
};

/** The x axis: no ticks, labels in whole steps of seconds. */
export const X_INCRS = [1, 2, 5, 10, 30, 60, 120, 300, 600, 1200, 1800, 3600];

export function xAxis(size?: number): uPlot.Axis {
  return {
    stroke: token("--ink-2"),
    font: AXIS_FONT,
    ticks: { show: false },
    grid: { show: false },
    incrs: X_INCRS,
    values: (_u, splits) => splits.map((v) => `${v}s`),
    ...(size ? { size } : {}),
  };
}

// uPlot's space between an axis's labels and the plot; the margin keeps the widest label off the
// canvas's edge.
const AXIS_GAP = 5;
const AXIS_MARGIN = 4;

/** The width a vertical axis needs for labels of these widths (CSS pixels), never below `least`. */
export function axisRoom(labelWidths: readonly number[], least: number): number {
  const widest = labelWidths.reduce((a, b) => Math.max(a, b), 0);
  return Math.max(least, Math.ceil(widest + AXIS_GAP + AXIS_MARGIN));
}

const KEPT_WIDTHS = 256;

/**
 * Widths of texts in one font, for one plot. A live plot draws the same labels frame after frame
 * and WebKit shapes each text anew to measure it, so widths are kept, but only those measured
 * once the page's faces are in: one measured in a fallback face would be wrong once they are.
 */
export class TextWidths {
  private known = new Map<string, number>();
  private font = "";

  /** The kept width of text in font, if any. */
  get(font: string, text: string): number | undefined {
    if (font !== this.font || !facesIn()) {
      this.known.clear();
      this.font = font;
      return undefined;
    }
    return this.known.get(text);
  }

  /** Measures text in ctx, whose font must be `font`, and keeps the width. */
  measure(ctx: CanvasRenderingContext2D, font: string, text: string): number {
    const w = ctx.measureText(text).width;
    if (font === this.font && facesIn()) {
      if (this.known.size >= KEPT_WIDTHS) this.known.clear();
      this.known.set(text, w);
    }
    return w;
  }
}

function facesIn(): boolean {
  return typeof document !== "undefined" && document.fonts?.status === "loaded";
}

/** A vertical axis's size that grows with its widest label, so "10000 M" is never cut. */
export function fitLabels(least: number): uPlot.Axis.Size {
  const kept = new TextWidths();
  return (u, values) => {
    if (!values?.length) return least;
    const ctx = u.ctx;
    let measuring = false;
    const widths = values.map((v) => {
      if (v == null) return 0;
      const text = String(v);
      const w = kept.get(AXIS_FONT, text);
      if (w !== undefined) return w;
      if (!measuring) {
        ctx.save();
        ctx.font = AXIS_FONT;
        measuring = true;
      }
      return kept.measure(ctx, AXIS_FONT, text);
    });
    if (measuring) ctx.restore();
    return axisRoom(widths, least);
  };
}

const GRID_DASH = [4, 4];

/**
 * Dashed grid lines across the plot, for one vertical axis. Stroking the dashes costs a live plot
 * more than the rest of its axes, and every line of the grid is the same row of pixels at another
 * height, so the line is stroked once into a small canvas, as uPlot would stroke it, and copied to
 * each split. uPlot hands the splits to the grid's filter and draws no line itself.
 */
export class DashedGrid {
  private splits: number[] = [];
  private line: HTMLCanvasElement | null = null;
  private lineKey = "";
  private readonly color = token("--border");

  constructor(private readonly scale = "y") {}

  /** The axis's grid option. */
  grid(): uPlot.Axis.Grid {
    return {
      show: true,
      width: 1,
      filter: (_u, splits) => {
        this.splits = splits;
        return splits.map(() => null);
      },
    };
  }

  /** The plot's drawAxes hook: the lines at the splits the axis has just been drawn with. */
  draw = (u: uPlot): void => {
    const px = uPlot.pxRatio || 1;
    const w = Math.round(px * 1000) / 1000;
    const half = (w % 2) / 2;
    const { left, width } = u.bbox;
    // The line in a strip as wide as the plot's canvas, at the same x and the same fraction of a
    // pixel in y, so its pixels are the ones stroking it on the plot would give.
    const pad = Math.ceil(w / 2) + 1;
    const line = this.lineFor(u, left + half, width, pad + half, w, Math.ceil(left + width + half) + 1, 2 * pad + 1);
    if (!line) return;
    for (const v of this.splits) {
      if (v == null) continue;
      u.ctx.drawImage(line, 0, Math.round(u.valToPos(v, this.scale, true)) - pad);
    }
  };

  private lineFor(u: uPlot, x: number, len: number, y: number, w: number, cw: number, ch: number) {
    const color = this.color;
    const key = `${x} ${len} ${y} ${w} ${cw} ${ch} ${color}`;
    if (this.line && key === this.lineKey) return this.line;
    const canvas = u.ctx.canvas.ownerDocument.createElement("canvas");
    canvas.width = cw;
    canvas.height = ch;
    const ctx = canvas.getContext("2d");
    if (!ctx) return null;
    ctx.strokeStyle = color;
    ctx.lineWidth = w;
    ctx.lineCap = "butt";
    ctx.setLineDash(GRID_DASH);
    ctx.beginPath();
    ctx.moveTo(x, y);
    ctx.lineTo(x + len, y);
    ctx.stroke();
    this.line = canvas;
    this.lineKey = key;
    return canvas;
  }
}

export interface EndTag {
  series: number;
  text: string;
  color: string;
  /** Centre offset from the point in CSS pixels (negative: above). */
  dy: number;
  dot: boolean;
  /** Index of an earlier tag this one must keep 22px away from. */
  avoid?: number;
}

const TAG_H = 20;
const TAG_PAD = 6;
const TAG_SPACING = 22;

/** Draws the direct labels at each series' last present point; `widths` keeps the plot's tag widths. */
export function drawEndTags(u: uPlot, tags: EndTag[], widths?: TextWidths): void {
  const ctx = u.ctx;
  const px = uPlot.pxRatio || 1;
  const { left, top, width, height } = u.bbox;
  const placed: { cy: number; ok: boolean }[] = [];
  ctx.save();
  const font = LABEL_FONT.replace("12px", `${12 * px}px`);
  ctx.font = font;
  ctx.textBaseline = "middle";
  ctx.textAlign = "right";
  tags.forEach((tag) => {
    const ys = u.data[tag.series] as (number | null)[] | undefined;
    const i = ys ? lastIndex(ys) : -1;
    if (i < 0) {
      placed.push({ cy: 0, ok: false });
      return;
    }
    const scale = u.series[tag.series].scale ?? "y";
    const x = u.valToPos(u.data[0][i], "x", true);
    const y = u.valToPos(ys![i] as number, scale, true);
    let cy = y + tag.dy * px;
    if (tag.avoid !== undefined && placed[tag.avoid]?.ok) {
      const other = placed[tag.avoid].cy;
      if (Math.abs(cy - other) < TAG_SPACING * px) {
        const below = other + TAG_SPACING * px;
        cy = below + (TAG_H / 2) * px <= top + height ? below : other - TAG_SPACING * px;
      }
    }
    const inset = 10 * px;
    cy = Math.min(Math.max(cy, top + inset), top + height - inset);
    placed.push({ cy, ok: true });

    const measured = widths ? (widths.get(font, tag.text) ?? widths.measure(ctx, font, tag.text)) : ctx.measureText(tag.text).width;
    const w = measured + 12 * px;
    let right = x + 8 * px + w;
    if (right > left + width) right = left + width;
    const l = right - w;
    const h = TAG_H * px;
    ctx.fillStyle = tag.color;
    ctx.beginPath();
    roundRect(ctx, l, cy - h / 2, w, h, 4 * px);
    ctx.fill();
    ctx.fillStyle = "#ffffff";
    ctx.fillText(tag.text, right - TAG_PAD * px, cy);
    if (tag.dot) drawEndDot(ctx, x, y, tag.color, px);
  });
  ctx.restore();
}

export function drawEndDot(ctx: CanvasRenderingContext2D, x: number, y: number, color: string, px: number) {
  ctx.beginPath();
  ctx.arc(x, y, 4 * px + 2 * px, 0, Math.PI * 2);
  ctx.fillStyle = "#ffffff";
  ctx.fill();
  ctx.beginPath();
  ctx.arc(x, y, 4 * px, 0, Math.PI * 2);
  ctx.fillStyle = color;
  ctx.fill();
}

function roundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number) {
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

export function bars(): uPlot.Series.PathBuilder {
  return uPlot.paths.bars!({ size: [0.5, 24], radius: 0.15 });
}
