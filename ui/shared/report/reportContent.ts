// The report in words, gathered once from a result, for the PDF and the e-mail alike.
import { PRODUCT_NAME } from "../brand";
import { formatMbps, formatMs, formatPercent } from "../chart/chartData";
import type {
  IntervalSample,
  LegKind,
  Protocol,
  Route,
  RunFailure,
  RunMetrics,
  RunState,
  Server,
  SkippedLeg,
  TestMode,
  Verdict,
} from "../records";
import { STABILITY_NOT_CHOSEN_NOTE, stoppedEarly, verdictSentence, type FailureText } from "../result/describe";
import { detailGroups, type DetailGroup } from "../result/detailGroups";
import { serverHost, serverName } from "../ui/serverName";
import { VERDICT_WORD } from "../ui/VerdictPill";
import { endsOnlySummary, ROUTE_NOTE, routeRows, routeSummary } from "../route/routeText";

export const REPORT_TITLE = "Network test report";
export const PARTIAL_NOTE = "Figures measured until it stopped.";

export interface ReportInput {
  state: RunState | null;
  verdict: Verdict | null;
  metrics: RunMetrics;
  server: Server | null;
  failure: RunFailure | null;
  startedAt?: string | null;
  finishedAt: string | null;
  skippedLegs: readonly SkippedLeg[];
  mode: TestMode | null;
  protocol: Protocol | null;
  samples: readonly IntervalSample[];
  route: Route | null;
}

export interface ReportRoute {
  summary: string;
  rows: [string, string][];
  note: string;
}

export interface ReportContent {
  product: string;
  title: string;
  badge: string;
  judged: boolean;
  headline: string;
  detail: string;
  reason: FailureText | null;
  partial: string | null;
  summary: [string, string][];
  details: [string, string][];
  groups: DetailGroup[];
  route: ReportRoute;
}

/** The report's route section, in the route card's words; the two ends when nothing was traced. */
export function reportRoute(route: Route | null, place: string, latencyMs: number | null): ReportRoute {
  return {
    summary: route ? routeSummary(route, place) : endsOnlySummary(place, latencyMs),
    rows: routeRows(route, place, latencyMs).map((r): [string, string] => [r.label, r.value]),
    note: ROUTE_NOTE,
  };
}

// Fixed month names: the report reads the same whatever the web view's locale data holds.
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const two = (n: number) => String(n).padStart(2, "0");

/** "25 Nov 2026, 12:04" in local time, or null for a text that is not a date. */
export function formatWhen(text: string | null | undefined): string | null {
  if (!text) return null;
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) return null;
  const d = new Date(ms);
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

const isChosen = (skipped: readonly SkippedLeg[], kind: LegKind) =>
  !skipped.some((l) => l.kind === kind && l.reason === "notChosen");

export function protocolLabel(input: Pick<ReportInput, "mode" | "protocol" | "skippedLegs">): string | null {
  if (input.mode === "simple") {
    const chosen = (k: LegKind) => isChosen(input.skippedLegs, k);
    const tcp = chosen("tcpDownload") || chosen("tcpUpload");
    if (tcp && chosen("udpStability")) return "TCP + UDP";
    return tcp ? "TCP" : "UDP";
  }
  return input.protocol ? input.protocol.toUpperCase() : null;
}

/** The largest number of streams in one direction, and at least 1. */
function streamCount(metrics: RunMetrics): number {
  const perLeg = new Map<string, number>();
  for (const s of metrics.summary?.streams ?? []) perLeg.set(s.leg, (perLeg.get(s.leg) ?? 0) + 1);
  return Math.max(1, ...perLeg.values());
}

const MODE_NAME: Record<TestMode, string> = { simple: "Quick Test", custom: "Custom Server", advanced: "Advanced Test" };
const orDash = (v: number | null | undefined, text: (v: number) => string) => (v == null ? "—" : text(v));

function summaryRows(input: ReportInput, ended: boolean): [string, string][] {
  const m = input.metrics;
  const chosen = (k: LegKind) => isChosen(input.skippedLegs, k);
  const rows: [string, string][] = [];
  if (chosen("tcpDownload")) rows.push(["Download", orDash(m.downloadMbps, (v) => `${formatMbps(v)} Mbps`)]);
  if (chosen("tcpUpload")) rows.push(["Upload", orDash(m.uploadMbps, (v) => `${formatMbps(v)} Mbps`)]);
  rows.push(["Latency", orDash(m.rttMs, (v) => `${Math.round(v)} ms`)]);
  if (chosen("udpStability")) {
    rows.push(["Jitter", orDash(m.jitterMs, (v) => `${formatMs(v)} ms`)]);
    rows.push(["Packet loss", orDash(m.packetLossPercent, (v) => `${formatPercent(v)}%`)]);
  } else {
    rows.push(["Jitter and packet loss", "Measured only in a TCP + UDP or UDP test"]);
  }
  const rated = input.verdict !== null && !ended;
  rows.push(["Verdict", rated ? VERDICT_WORD[input.verdict!] : "Not rated (the test did not finish)"]);
  return rows;
}

function detailRows(input: ReportInput, place: string, protocol: string | null): [string, string][] {
  const rows: [string, string][] = [];
  const when = formatWhen(input.startedAt) ?? formatWhen(input.finishedAt);
  if (when) rows.push(["Date and time", when]);
  if (input.server) {
    rows.push(["Location", place]);
    rows.push(["Server", `${serverHost(input.server)}, port ${input.server.port}`]);
  }
  if (input.mode) rows.push(["Test", MODE_NAME[input.mode]]);
  rows.push(["Duration", `${input.metrics.elapsedSeconds.toFixed(1)} s measured`]);
  if (protocol) rows.push(["Protocol", protocol]);
  rows.push(["Streams", String(streamCount(input.metrics))]);
  return rows;
}

export function reportContent(input: ReportInput): ReportContent {
  const place = input.server ? serverName(input.server) : "the server";
  const ending =
    input.state !== "completed" ? stoppedEarly(input.state ?? "failed", input.failure, input.metrics.elapsedSeconds) : null;
  const sentence = input.verdict ? verdictSentence(input.verdict, place) : null;
  const protocol = protocolLabel(input);
  const quickWithoutUdp = input.mode === "simple" && !isChosen(input.skippedLegs, "udpStability");
  const groups = detailGroups({
    metrics: input.metrics,
    samples: input.samples,
    server: input.server,
    protocol: input.protocol,
    protocolLabel: protocol,
    udpNote: quickWithoutUdp ? STABILITY_NOT_CHOSEN_NOTE : null,
  }).filter((g) => g.title !== "Run details");
  return {
    product: PRODUCT_NAME,
    title: REPORT_TITLE,
    badge: ending?.word ?? (input.verdict ? VERDICT_WORD[input.verdict] : "Result"),
    judged: ending === null && input.verdict !== null,
    headline: ending?.headline ?? sentence?.headline ?? `Test against ${place}`,
    detail: ending?.detail ?? sentence?.detail ?? "",
    reason: ending?.reason ?? null,
    partial: ending ? PARTIAL_NOTE : null,
    summary: summaryRows(input, ending !== null),
    details: detailRows(input, place, protocol),
    groups,
    route: reportRoute(input.route, place, input.metrics.rttMs),
  };
}
