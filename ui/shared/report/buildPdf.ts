// Lays the report out as an A4 PDF with the graphs as drawn on screen. Loaded only when an
// export starts, so the PDF writer stays out of the first screen's script.
import { jsPDF } from "jspdf";
import type { ReportChart } from "./captureCharts";
import { formatWhen, type ReportContent } from "./reportContent";

type Rgb = [number, number, number];

const PAGE_W = 595.28;
const PAGE_H = 841.89;
const MARGIN = 48;
const CONTENT_W = PAGE_W - 2 * MARGIN;
const FOOT_RESERVE = 32;
const BOTTOM = PAGE_H - MARGIN - FOOT_RESERVE;

const INK: Rgb = [20, 26, 36];
const INK_2: Rgb = [86, 96, 114];
const RULE: Rgb = [225, 229, 235];
const PRIMARY: Rgb = [29, 79, 215];
const VERDICT_COLOUR: Record<string, Rgb> = {
  Good: [21, 133, 93],
  Fair: [158, 107, 0],
  "Needs Attention": [161, 32, 26],
};

// The standard Helvetica draws WinAnsi only; anything else would come out as other letters.
const WIN_ANSI_EXTRA = new Set("€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ");
const drawableChar = (ch: string) => {
  const code = ch.codePointAt(0)!;
  return (code >= 0x20 && code < 0x7f) || (code >= 0xa0 && code <= 0xff) || WIN_ANSI_EXTRA.has(ch);
};

/** The text with each character the font cannot draw as its plain letter, else "?". */
export function drawable(text: string): string {
  let out = "";
  for (const ch of text) {
    if (drawableChar(ch)) out += ch;
    else {
      const base = ch.normalize("NFD").charAt(0);
      out += base !== ch && drawableChar(base) ? base : "?";
    }
  }
  return out;
}

/** One document being written top to bottom, with the cursor's height on the current page. */
class Layout {
  readonly doc = new jsPDF({ unit: "pt", format: "a4", compress: true });
  y = MARGIN;

  font(size: number, colour: Rgb, bold = false) {
    this.doc.setFont("helvetica", bold ? "bold" : "normal");
    this.doc.setFontSize(size);
    this.doc.setTextColor(...colour);
  }

  /** Starts a new page when a block of this height would reach into the foot. */
  fit(height: number) {
    if (this.y + height > BOTTOM) {
      this.doc.addPage();
      this.y = MARGIN;
    }
  }

  lines(text: string, width: number): string[] {
    return this.doc.splitTextToSize(drawable(text), width) as string[];
  }

  /** Writes one line, or lines already fitted, at a baseline. */
  write(text: string | string[], x: number, y: number, right = false) {
    const t = typeof text === "string" ? drawable(text) : text;
    this.doc.text(t, x, y, { align: right ? "right" : "left", lineHeightFactor: 1.3 });
  }

  paragraph(text: string, size: number, colour: Rgb, bold = false, gap = 4) {
    this.font(size, colour, bold);
    const lines = this.lines(text, CONTENT_W);
    const height = lines.length * size * 1.3;
    this.fit(height);
    this.write(lines, MARGIN, this.y + size);
    this.y += height + gap;
  }

  heading(text: string, keep = 40) {
    this.fit(Math.min(keep, PAGE_H / 2) + 36);
    this.y += 14;
    this.font(13, INK, true);
    this.write(text, MARGIN, this.y + 13);
    this.y += 22;
  }

  rows(rows: readonly [string, string][]) {
    for (const [label, value] of rows) {
      this.font(10, INK, true);
      const valueLines = this.lines(value, CONTENT_W * 0.55);
      const height = Math.max(1, valueLines.length) * 13 + 8;
      this.fit(height);
      this.font(10, INK_2);
      this.write(label, MARGIN, this.y + 11);
      this.font(10, INK, true);
      this.write(valueLines, PAGE_W - MARGIN, this.y + 11, true);
      this.doc.setDrawColor(...RULE);
      this.doc.setLineWidth(0.75);
      this.doc.line(MARGIN, this.y + height - 3, PAGE_W - MARGIN, this.y + height - 3);
      this.y += height;
    }
  }
}

function header(l: Layout, c: ReportContent) {
  l.doc.setFillColor(...PRIMARY);
  l.doc.rect(0, 0, PAGE_W, 6, "F");
  l.font(10, PRIMARY, true);
  l.write(c.product, MARGIN, MARGIN + 10);
  l.font(9, INK_2);
  l.write(c.title, PAGE_W - MARGIN, MARGIN + 10, true);
  l.y += 30;
}

function badge(l: Layout, c: ReportContent) {
  const colour = c.judged ? (VERDICT_COLOUR[c.badge] ?? INK_2) : INK_2;
  const text = drawable(c.badge.toUpperCase());
  l.font(10, colour, true);
  const width = l.doc.getTextWidth(text) + 16;
  l.doc.setDrawColor(...colour);
  l.doc.setLineWidth(1);
  l.doc.roundedRect(MARGIN, l.y, width, 18, 9, 9, "S");
  l.write(text, MARGIN + 8, l.y + 12.5);
  l.y += 28;
}

function chart(l: Layout, ch: ReportChart) {
  const height = (CONTENT_W * ch.height) / Math.max(1, ch.width);
  l.heading(ch.title, height + 24);
  l.fit(height);
  l.doc.addImage(ch.png, "PNG", MARGIN, l.y, CONTENT_W, height, undefined, "FAST");
  l.y += height + 6;
  if (ch.caption) l.paragraph(ch.caption, 9, INK_2);
}

function groups(l: Layout, c: ReportContent) {
  if (!c.groups.length) return;
  l.heading("Detailed figures");
  for (const g of c.groups) {
    l.fit(Math.min(21 * g.rows.length, PAGE_H / 2) + 30);
    l.y += 6;
    l.font(9, INK_2, true);
    l.write(g.title.toUpperCase(), MARGIN, l.y + 9);
    l.y += 16;
    l.rows(g.rows);
    for (const note of g.notes) l.paragraph(note, 9, INK_2);
    if (g.warning) l.paragraph(g.warning, 9, INK, true);
  }
}

function footers(l: Layout, c: ReportContent, generatedAt: Date) {
  const pages = l.doc.getNumberOfPages();
  const left = `${c.product} · Generated ${formatWhen(generatedAt.toISOString()) ?? ""}`;
  for (let page = 1; page <= pages; page++) {
    l.doc.setPage(page);
    l.font(8, INK_2);
    l.write(left, MARGIN, PAGE_H - MARGIN / 2);
    l.write(`Page ${page} of ${pages}`, PAGE_W - MARGIN, PAGE_H - MARGIN / 2, true);
  }
}

export function buildPdf(c: ReportContent, charts: readonly ReportChart[], generatedAt: Date = new Date()): Uint8Array {
  const l = new Layout();
  l.doc.setProperties({ title: `${c.title} - ${c.headline}`, creator: c.product, author: c.product });
  header(l, c);
  badge(l, c);
  l.paragraph(c.headline, 18, INK, true, 6);
  if (c.detail) l.paragraph(c.detail, 10.5, INK_2);
  if (c.reason) l.paragraph(`${c.reason.title}. ${c.reason.body}`, 10.5, INK);
  if (c.partial) l.paragraph(c.partial, 10.5, INK, true);
  l.heading("Summary", 21 * c.summary.length);
  l.rows(c.summary);
  for (const ch of charts) chart(l, ch);
  l.heading("Test details", 21 * c.details.length);
  l.rows(c.details);
  groups(l, c);
  l.heading("Route to the server", 21 * c.route.rows.length);
  l.paragraph(c.route.summary, 10, INK_2);
  l.rows(c.route.rows);
  l.paragraph(c.route.note, 9, INK_2);
  footers(l, c, generatedAt);
  return new Uint8Array(l.doc.output("arraybuffer"));
}
