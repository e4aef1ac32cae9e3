import { describe, expect, it, vi } from "vitest";
import type uPlot from "uplot";
import { axisRoom, DashedGrid, drawEndTags, fitLabels, lastIndex, withAlpha, type EndTag } from "../../shared/chart/plotKit";
import { stabilityView, throughputView } from "../../shared/chart/charts";

// A plot 400 wide and 100 high at (50, 10), values mapped 1:1 onto pixels from the bottom.
function fakePlot(data: (number | null)[][]) {
  const texts: { text: string; x: number; y: number }[] = [];
  const dots: { x: number; y: number }[] = [];
  const ctx = {
    font: "", textBaseline: "", textAlign: "", fillStyle: "",
    save() {}, restore() {}, beginPath() {}, moveTo() {}, arcTo() {}, closePath() {}, fill() {},
    arc(x: number, y: number) {
      dots.push({ x, y });
    },
    measureText: (t: string) => ({ width: t.length * 6 }),
    fillText(text: string, x: number, y: number) {
      texts.push({ text, x, y });
    },
  };
  const u = {
    ctx,
    bbox: { left: 50, top: 10, width: 400, height: 100 },
    data,
    series: data.map(() => ({ scale: "y" })),
    valToPos: (v: number, scale: string) => (scale === "x" ? 50 + v : 110 - v),
  } as unknown as uPlot;
  return { u, texts, dots };
}

const tag = (series: number, text: string, over: Partial<EndTag> = {}): EndTag => ({
  series, text, color: "#2563eb", dy: -14, dot: true, ...over,
});

describe("end tags", () => {
  it("sit at the last present point, kept inside the plot's right edge", () => {
    const { u, texts, dots } = fakePlot([[0, 100, 390], [20, 50, null]]);
    drawEndTags(u, [tag(1, "Download 50 Mbps")]);
    // the last present point is x 100 (150 px), y 50 (60 px); centred 14 above it
    expect(dots[dots.length - 1]).toEqual({ x: 150, y: 60 });
    const w = "Download 50 Mbps".length * 6 + 12;
    expect(texts[0]).toEqual({ text: "Download 50 Mbps", x: 150 + 8 + w - 6, y: 46 });

    const far = fakePlot([[0, 390], [20, 50]]);
    drawEndTags(far.u, [tag(1, "Upload 5 Mbps")]);
    expect(far.texts[0].x).toBe(450 - 6);
  });

  it("keep 10px inside the top, and a second tag moves 22px away from the first", () => {
    const { u, texts } = fakePlot([[0, 10], [95, 96], [0, 95]]);
    drawEndTags(u, [tag(1, "Jitter 1 ms"), tag(2, "Loss 0 %", { avoid: 0, dot: false })]);
    expect(texts[0].y).toBe(20);
    expect(texts[1].y).toBe(42);

    // near the bottom, below would leave the plot: the second goes above
    const low = fakePlot([[0, 10], [2, 2], [0, 1]]);
    drawEndTags(low.u, [tag(1, "RTT 2 ms", { dy: 0 }), tag(2, "Window 1 KB", { dy: 0, avoid: 0 })]);
    expect(low.texts[0].y).toBe(100);
    expect(low.texts[1].y).toBe(78);
  });

  it("the throughput chart's Upload tag keeps clear of the Download tag when the lines end close together", () => {
    const draw = throughputView({ samples: [], metrics: null }).options().hooks!.draw![0];
    for (const [down, up] of [[50, 49], [49, 50], [95, 96], [2, 1]]) {
      const { u, texts } = fakePlot([[0, 30], [40, down], [30, up]]);
      draw(u);
      const [d, p] = texts;
      expect(Math.abs(d.y - p.y), `${d.text} and ${p.text}`).toBeGreaterThanOrEqual(22);
    }
  });

  it("draws nothing for a series without points", () => {
    const { u, texts } = fakePlot([[], []]);
    drawEndTags(u, [tag(1, "Download — Mbps")]);
    expect(texts).toEqual([]);
    expect(lastIndex([1, null, 3, null])).toBe(2);
    expect(withAlpha("#0e7490", 0.1)).toBe("rgba(14, 116, 144, 0.1)");
  });
});

describe("vertical axes", () => {
  // Text measured at 7px a character; what the axis draws comes from its own label function.
  const measuring = { ctx: { font: "", save() {}, restore() {}, measureText: (t: string) => ({ width: t.length * 7 }) } } as unknown as uPlot;
  const room = (axis: uPlot.Axis, splits: number[]) => {
    const values = (axis.values as (u: uPlot, s: number[]) => string[])(measuring, splits);
    const size = (axis.size as (u: uPlot, v: string[], i: number, c: number) => number)(measuring, values, 1, 1);
    return { size, widest: Math.max(...values.map((v) => v.length * 7)) };
  };

  it("make room for their widest label at 12 and 100 Gbit/s, and keep their own size for short ones", () => {
    const [, speed] = throughputView({ samples: [], metrics: null }).options().axes!;
    for (const top of [14_000, 120_000]) {
      const { size, widest } = room(speed, [0, top / 2, top]);
      expect(size - widest, `labels up to ${top} M`).toBeGreaterThanOrEqual(9);
    }
    expect(room(speed, [0, 5, 10]).size).toBe(50);
    const [, jitter, loss] = stabilityView({ samples: [], metrics: null }).options().axes!;
    expect([room(jitter, [0, 1, 2]).size, room(loss, [0, 50, 100]).size]).toEqual([48, 48]);
    expect(axisRoom([], 48)).toBe(48);
  });

  it("are sized again once the page's faces are in, never from a width measured in a fallback face", () => {
    const fonts = { status: "loading" };
    vi.stubGlobal("document", { fonts });
    try {
      let perChar = 5;
      const plot = { ctx: { font: "", save() {}, restore() {}, measureText: (t: string) => ({ width: t.length * perChar }) } } as unknown as uPlot;
      const size = fitLabels(10) as (u: uPlot, v: string[], i: number, c: number) => number;
      const sized = () => size(plot, ["10000 M"], 1, 1);
      // 7 characters, then the gap and margin of 9
      expect(sized(), "in the fallback face").toBe(35 + 9);
      fonts.status = "loaded";
      perChar = 7;
      expect(sized(), "once the faces are in").toBe(49 + 9);
      fonts.status = "loading";
      perChar = 6;
      expect(sized(), "while a face loads again").toBe(42 + 9);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("dashed grid", () => {
  // A plot whose y values map 1:1 onto pixels from 200 down; the strips it makes record their line.
  function gridPlot(left: number, width: number) {
    const strips: { width: number; height: number; line: unknown[] }[] = [];
    const copies: { strip: number; x: number; y: number }[] = [];
    const createElement = () => {
      const line: unknown[] = [];
      const strip = {
        width: 0, height: 0, line,
        getContext: () => ({
          set strokeStyle(v: string) { line.push(["stroke", v]); },
          set lineWidth(v: number) { line.push(["width", v]); },
          lineCap: "",
          setLineDash: (d: number[]) => line.push(["dash", d]),
          beginPath() {}, stroke() {},
          moveTo: (x: number, y: number) => line.push(["from", x, y]),
          lineTo: (x: number, y: number) => line.push(["to", x, y]),
        }),
      };
      strips.push(strip);
      return strip;
    };
    const u = {
      bbox: { left, top: 10, width, height: 190 },
      valToPos: (v: number) => 200 - v + 0.3,
      ctx: {
        canvas: { ownerDocument: { createElement } },
        drawImage: (s: unknown, x: number, y: number) => copies.push({ strip: strips.indexOf(s as never), x, y }),
      },
    } as unknown as uPlot;
    return { u, strips, copies };
  }

  it("copies one stroked dashed line to each split, where uPlot would stroke it, and strokes it again only when the plot changes", () => {
    const grid = new DashedGrid();
    const { u, strips, copies } = gridPlot(50.5, 300);
    const filter = grid.grid().filter as (u: uPlot, splits: number[]) => (number | null)[];
    expect(filter(u, [0, 50, 100])).toEqual([null, null, null]);
    grid.draw(u);
    // uPlot strokes a 1px grid line half a pixel down and right of the rounded split
    expect(strips[0].line).toEqual([["stroke", "#e1e5eb"], ["width", 1], ["dash", [4, 4]], ["from", 51, 2.5], ["to", 351, 2.5]]);
    expect(copies).toEqual([200, 150, 100].map((y) => ({ strip: 0, x: 0, y: y - 2 })));

    grid.draw(u);
    expect(strips).toHaveLength(1);
    (u.bbox as { width: number }).width = 280;
    grid.draw(u);
    expect(strips).toHaveLength(2);
    expect(strips[1].line).toContainEqual(["to", 331, 2.5]);
  });
});
