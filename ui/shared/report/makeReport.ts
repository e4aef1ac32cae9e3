// Builds a result's report on demand: words now, graphs as drawn now, the PDF writer loaded
// only at this moment.
import { captureCharts } from "./captureCharts";
import { reportContent, type ReportContent, type ReportInput } from "./reportContent";

export interface BuiltReport {
  content: ReportContent;
  pdf: Uint8Array;
}

export type ReportBuilder = () => Promise<BuiltReport>;

export async function makeReport(input: ReportInput, root: Element | null): Promise<BuiltReport> {
  const content = reportContent(input);
  const charts = captureCharts(root);
  const { buildPdf } = await import("./buildPdf");
  return { content, pdf: buildPdf(content, charts) };
}
