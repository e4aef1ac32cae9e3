// The e-mail's subject and plain-text body, from the same words as the PDF.
import type { ReportContent } from "./reportContent";

const rowValue = (rows: [string, string][], label: string) => rows.find(([l]) => l === label)?.[1] ?? null;

export function emailSubject(c: ReportContent): string {
  const parts = [`${c.title}: ${c.badge}`, rowValue(c.details, "Location"), rowValue(c.details, "Date and time")];
  return parts.filter((p): p is string => p !== null).join(" · ");
}

export function emailBody(c: ReportContent): string {
  const lines = [c.headline];
  if (c.detail) lines.push(c.detail);
  if (c.reason) lines.push(`${c.reason.title}. ${c.reason.body}`);
  if (c.partial) lines.push(c.partial);
  lines.push("", ...c.summary.map(([l, v]) => `${l}: ${v}`));
  lines.push("", ...c.details.map(([l, v]) => `${l}: ${v}`));
  lines.push("", "The full report, with graphs, is attached as a PDF.", "", `Sent from ${c.product}`);
  return lines.join("\n");
}
