// The graphs of a result as drawn now, taken from their canvases for the report.
export interface ReportChart {
  title: string;
  png: string;
  width: number;
  height: number;
  caption?: string;
}

export const REPORT_CHART_ATTRIBUTE = "data-report-chart";

function caption(el: Element): string | undefined {
  const items = [...el.querySelectorAll(".chart-legend > *")]
    .filter((item) => !(item as HTMLElement).hidden)
    .map((item) => (item.textContent ?? "").replace(/\s+/g, " ").trim())
    .filter((t) => t !== "");
  return items.length ? items.join("    ") : undefined;
}

function pngOf(canvas: HTMLCanvasElement): string | null {
  try {
    const url = canvas.toDataURL("image/png");
    return url.startsWith("data:image/png") ? url : null;
  } catch {
    return null;
  }
}

export function captureCharts(root: Element | null | undefined): ReportChart[] {
  if (!root) return [];
  const charts: ReportChart[] = [];
  for (const el of root.querySelectorAll(`[${REPORT_CHART_ATTRIBUTE}]`)) {
    const canvas = el.querySelector("canvas");
    if (!canvas || canvas.width === 0 || canvas.height === 0) continue;
    const png = pngOf(canvas);
    if (!png) continue;
    const chart: ReportChart = { title: el.getAttribute(REPORT_CHART_ATTRIBUTE) ?? "", png, width: canvas.width, height: canvas.height };
    const text = caption(el);
    if (text) chart.caption = text;
    charts.push(chart);
  }
  return charts;
}
