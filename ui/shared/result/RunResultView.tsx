import { useRef, useState, type ReactNode } from "react";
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
import { withoutEngineName } from "../brand";
import { formatMbps, formatMs, formatPercent, hasRetransmits, hasRttOrWindow, hasStabilitySamples } from "../chart/chartData";
import { RetransmitsChart, RttChart, StabilityChart, ThroughputChart } from "../chart/charts";
import { HELP } from "../help/helpText";
import { useRunStore, type QuickLimits } from "../run/runStore";
import { Icon, type IconName } from "../ui/Icon";
import { InfoTip } from "../ui/InfoTip";
import { portLabel, serverHost, serverName } from "../ui/serverName";
import { VerdictPill } from "../ui/VerdictPill";
import { REPORT_CHART_ATTRIBUTE } from "../report/captureCharts";
import { makeReport } from "../report/makeReport";
import type { ReportInput } from "../report/reportContent";
import { AdvancedSummary } from "./AdvancedSummary";
import {
  downloadNote,
  failureMessage,
  latencyNote,
  SKIPPED_VERDICT_NOTE,
  skippedNote,
  STABILITY_NOT_CHOSEN_NOTE,
  stabilityNote,
  stoppedEarly,
  uploadNote,
  verdictSentence,
  type FailureText,
} from "./describe";
import { detailGroups } from "./detailGroups";
import { useEmailReport } from "./EmailReport";
import { useExport } from "./useExport";
import { RouteSection, useRoute } from "../route/RouteSection";
import "./result.css";

export interface RunView {
  runId: string | null;
  state: RunState;
  verdict: Verdict | null;
  metrics: RunMetrics | null;
  server: Server | null;
  failure: RunFailure | null;
  commandLine: string[];
  log: string[];
  finishedAt: string | null;
  skippedLegs: SkippedLeg[];
  mode: TestMode | null;
  protocol: Protocol | null;
  startedAt: string | null;
  failedLeg: LegKind | null;
  limits: QuickLimits | null;
}

export interface RunResultViewProps {
  run: RunView;
  intervalCount: number;
  /** A stored run's samples; absent draws the run in the store. */
  samples?: readonly IntervalSample[];
  onAction: () => void;
  actionLabel?: string;
  actionIcon?: IconName;
  showRecency?: boolean;
  /** The route stored with the run, or null. */
  route?: Route | null;
  /** A just-finished run traces its route once; a stored one shows what it kept. */
  traceNow?: boolean;
}

const RECENT_MS = 60_000;

function sizeText(mb: number): string {
  return mb >= 1000 ? `${mb / 1000} GB` : `${mb} MB`;
}

/** The muted sentence under a limited Quick Test's verdict. */
export function limitsNote(limits: QuickLimits | null, mode: TestMode | null): string | null {
  if (mode !== "simple" || !limits || (limits.dataLimitMb == null && limits.bitrateMbps == null)) return null;
  const parts: string[] = [];
  if (limits.dataLimitMb != null) parts.push(`at most ${sizeText(limits.dataLimitMb)} of data`);
  if (limits.bitrateMbps != null) parts.push(`a speed of ${limits.bitrateMbps} Mbps`);
  const tail =
    limits.bitrateMbps != null
      ? " Speeds cannot read above the limit: a speed at it means your line keeps up at least that much, and the verdict leaves speed out."
      : " Download and upload each stopped at their half of the data or their time, whichever came first.";
  return `You limited this test to ${parts.join(" and ")}.${tail}`;
}

/** The sentence that stands for the stability graph when only the step's totals arrived. */
export function stabilityTotalsSentence(jitterMs: number | null, lossPercent: number | null): string | null {
  const parts: string[] = [];
  if (jitterMs != null) parts.push(`Jitter ${formatMs(jitterMs)} ms`);
  if (lossPercent != null) parts.push(`${formatPercent(lossPercent)}% packet loss`);
  if (!parts.length) return null;
  return `${parts.join(" and ")} over the whole step. Per-second detail needs a server that allows reverse UDP.`;
}

function Reason({ reason }: { reason: FailureText }) {
  return (
    <div className="alert result-reason" role="alert">
      <strong>{reason.title}</strong>
      <span>{reason.body}</span>
    </div>
  );
}

function Figure(props: { label: string; topic: string; help: string; value: ReactNode; note: ReactNode; kind: string }) {
  return (
    <div className="card result-figure" data-figure={props.kind}>
      <div className="metric-label">
        {props.label} <InfoTip topic={props.topic} text={props.help} />
      </div>
      <div className="metric-number">{props.value}</div>
      <div className="result-note">{props.note}</div>
    </div>
  );
}

function TechnicalDetails(props: { rows: [string, string][]; log: string[] }) {
  if (!props.rows.length && !props.log.length) return null;
  return (
    <details className="card result-technical">
      <summary>
        Technical details <InfoTip topic="technical details" text={HELP.technicalDetails} />
      </summary>
      <dl className="detail-rows">
        {props.rows.map(([k, v]) => (
          <div key={k} className="detail-row">
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      {props.log.length ? <pre className="log">{props.log.join("\n")}</pre> : null}
    </details>
  );
}

interface TechInput {
  run: RunView;
  quick: boolean;
  detailed: boolean;
  metrics: RunMetrics | null;
}

function technicalRows({ run, quick, detailed, metrics }: TechInput): [string, string][] {
  const rows: [string, string][] = [];
  const s = run.server;
  if (s && !detailed) rows.push(["Server", `${serverHost(s)}, ${portLabel(s)}`]);
  if (s?.listedOptions && !quick) rows.push(["Listed options", withoutEngineName(s.listedOptions)]);
  if (run.commandLine.length && !quick) rows.push(["Command", withoutEngineName(run.commandLine.join(" "))]);
  if (metrics && !detailed) {
    rows.push(["Elapsed", `${metrics.elapsedSeconds.toFixed(1)} s`]);
    rows.push(["Data transferred", `${(metrics.bytesTransferred / 1e6).toFixed(1)} MB`]);
    if (metrics.retransmits != null) rows.push(["Retransmits", String(metrics.retransmits)]);
  }
  return rows;
}

function ActionButton(props: { label: string; icon: IconName; onClick: () => void }) {
  return (
    <button type="button" className="btn btn-primary" onClick={props.onClick}>
      <Icon name={props.icon} size={16} />
      {props.label}
    </button>
  );
}

function EndingOnly(props: RunResultViewProps) {
  const { run } = props;
  const quick = run.mode === "simple";
  let heading = "The test did not finish";
  let title: string;
  let text: string;
  let button = "Try Again";
  if (run.state === "cancelled") {
    heading = "Test cancelled";
    title = "The test was cancelled";
    text = "It stopped before anything was measured. You can run it again whenever you like.";
    button = "Run Again";
  } else if (run.state === "interrupted") {
    title = "The test was interrupted";
    text = "The app closed while the test was running.";
  } else {
    const f = failureMessage(run.failure);
    title = f.title;
    text = f.body;
  }
  const log = quick ? [] : run.log.map(withoutEngineName);
  return (
    <div className="result" data-result="ending">
      <h1 className="result-heading">{heading}</h1>
      <div className="alert" role="alert">
        <strong>{title}</strong>
        <span>{text}</span>
      </div>
      <div className="result-actions">
        <ActionButton label={props.actionLabel ?? button} icon={props.actionIcon ?? "replay"} onClick={props.onAction} />
      </div>
      <TechnicalDetails rows={technicalRows({ run, quick, detailed: false, metrics: null })} log={log} />
    </div>
  );
}

function ChartBox({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="result-chart" {...{ [REPORT_CHART_ATTRIBUTE]: title }}>
      {children}
    </div>
  );
}

function FullResult(props: RunResultViewProps & { metrics: RunMetrics }) {
  const { run, metrics } = props;
  const { status: routeStatus, trace } = useRoute(run.runId, props.route ?? null, props.traceNow ?? false);
  // "Just now" is judged when the result is first shown, not at every render.
  const [shownAt] = useState(() => Date.now());
  const storeSamples = useRunStore((s) => s.samples);
  const samples = props.samples ?? storeSamples;
  const quick = run.mode === "simple";
  const advanced = run.mode === "advanced";
  const place = run.server ? serverName(run.server) : "the server";
  const ending = run.state === "completed" ? null : stoppedEarly(run.state, run.failure, metrics.elapsedSeconds);
  const skip = (kind: LegKind) => run.skippedLegs.find((l) => l.kind === kind) ?? null;
  const chosen = (kind: LegKind) => skip(kind)?.reason !== "notChosen";
  const showDownload = chosen("tcpDownload");
  const showUpload = chosen("tcpUpload");
  const udpOnly = !showDownload && !showUpload;
  const stabilityChosen = chosen("udpStability");
  const protocolLabel = quick ? (udpOnly ? "UDP" : stabilityChosen ? "TCP + UDP" : "TCP") : null;

  const reason = ending?.reason ?? null;
  let cardFor: LegKind | null = null;
  if (reason) {
    if (run.failedLeg === "tcpDownload" && showDownload) cardFor = "tcpDownload";
    else if (run.failedLeg === "tcpUpload" && showUpload) cardFor = "tcpUpload";
    else if (run.failedLeg === "udpStability" && stabilityChosen) cardFor = "udpStability";
  }
  const inCard = (kind: LegKind) => (reason && cardFor === kind ? <span className="result-card-reason">{reason.title}. {reason.body}</span> : null);

  const recent = (props.showRecency ?? true) && run.finishedAt !== null && shownAt - Date.parse(run.finishedAt) < RECENT_MS;
  const sentence = ending ?? (run.verdict ? verdictSentence(run.verdict, place) : null);
  const anyNotListed = run.skippedLegs.some((l) => l.reason === "notListedByServer");
  const limits = limitsNote(run.limits, run.mode);

  const dl = metrics.downloadMbps;
  const ul = metrics.uploadMbps;
  const rtt = metrics.rttMs;
  const jitter = metrics.jitterMs;
  const loss = metrics.packetLossPercent;
  const downloadSkip = skip("tcpDownload");
  const downloadSkipNote = downloadSkip ? skippedNote("tcpDownload", downloadSkip.reason) : null;
  const stabilitySkip = skip("udpStability");
  const stabilitySkipNote = stabilitySkip ? skippedNote("udpStability", stabilitySkip.reason) : null;

  const stabilitySamples = stabilityChosen && hasStabilitySamples(samples);
  const totalsSentence =
    !stabilitySamples && quick && stabilitySkip === null ? stabilityTotalsSentence(jitter, loss) : null;
  const detailed = advanced || quick;
  const groups = detailed
    ? detailGroups({
        metrics,
        samples,
        server: run.server,
        protocol: run.protocol,
        protocolLabel,
        udpNote: quick && !stabilityChosen ? STABILITY_NOT_CHOSEN_NOTE : null,
      })
    : [];
  const log = quick ? [] : run.log.map(withoutEngineName);

  const root = useRef<HTMLDivElement>(null);
  const reportInput: ReportInput = {
    state: run.state,
    verdict: run.verdict,
    metrics,
    server: run.server,
    failure: run.failure,
    startedAt: run.startedAt,
    finishedAt: run.finishedAt,
    skippedLegs: run.skippedLegs,
    mode: run.mode,
    protocol: run.protocol,
    samples,
    route: routeStatus.kind === "ready" ? routeStatus.route : (props.route ?? null),
  };
  // Built when asked, from the result and the graphs as they are at that moment.
  const build = () => makeReport(reportInput, root.current);
  const exportPdf = useExport(run.runId, build);
  const email = useEmailReport(run.runId, build);

  return (
    <div className="result" data-result="full" ref={root}>
      <section className="card result-summary">
        <div className="result-summary-head">
          {ending ? (
            <span className="pill pill-neutral">
              <Icon name={ending.icon} size={14} />
              {ending.word}
            </span>
          ) : run.verdict ? (
            <span className="result-verdict">
              <VerdictPill verdict={run.verdict} /> <InfoTip topic="the rating" text={HELP.verdict} />
            </span>
          ) : null}
          {recent ? <span className="result-recency muted">Just now</span> : null}
        </div>
        {sentence ? (
          <>
            <h1 className="result-headline">{sentence.headline}</h1>
            <p className="result-detail muted">{sentence.detail}</p>
          </>
        ) : null}
        {reason && cardFor === null ? <Reason reason={reason} /> : null}
        {!ending && anyNotListed ? <p className="result-detail">{SKIPPED_VERDICT_NOTE}</p> : null}
        {limits ? <p className="result-limits muted">{limits}</p> : null}
      </section>

      <div className="metrics result-figures">
        {showDownload ? (
          <Figure
            kind="download"
            label="Download"
            topic="Download"
            help={HELP.download}
            value={
              <>
                {formatMbps(dl)} <span className="readout-unit">Mbps</span>
              </>
            }
            note={inCard("tcpDownload") ?? downloadSkipNote ?? (dl != null ? downloadNote(dl) : null)}
          />
        ) : null}
        {showUpload ? (
          <Figure
            kind="upload"
            label="Upload"
            topic="Upload"
            help={HELP.upload}
            value={
              <>
                {formatMbps(ul)} <span className="readout-unit">Mbps</span>
              </>
            }
            note={inCard("tcpUpload") ?? (ul != null ? uploadNote(ul) : null)}
          />
        ) : null}
        <Figure
          kind="latency"
          label="Latency"
          topic="Latency"
          help={HELP.latency}
          value={
            <>
              {rtt != null ? Math.round(rtt) : "—"} <span className="readout-unit">ms</span>
            </>
          }
          note={rtt != null ? latencyNote(rtt) : null}
        />
        <Figure
          kind="stability"
          label="Stability"
          topic="Stability"
          help={HELP.stability}
          value={
            <span className="result-stability">
              <span className="result-stability-part">{jitter != null ? jitter.toFixed(1) : "—"} ms jitter •</span>{" "}
              <span className="result-stability-part">{loss != null ? `${formatPercent(loss)}%` : "—"} lost</span>
            </span>
          }
          note={
            inCard("udpStability") ??
            (stabilityChosen ? stabilitySkipNote ?? stabilityNote(jitter, loss) : STABILITY_NOT_CHOSEN_NOTE)
          }
        />
      </div>

      <section className="card result-graphs">
        <div className="result-graphs-head">
          <h2 className="result-card-title">
            {udpOnly ? "Stability during the test" : "Speed during the test"}{" "}
            <InfoTip topic="the graph" text={udpOnly ? HELP.stabilityGraph : HELP.speedGraph} />
          </h2>
          <span className="chip">
            {props.intervalCount} intervals ({metrics.elapsedSeconds.toFixed(1)}s)
          </span>
          <InfoTip topic="intervals" text={HELP.intervals} />
        </div>
        {!udpOnly ? (
          <ChartBox title="Speed during the test">
            <ThroughputChart samples={props.samples} />
          </ChartBox>
        ) : null}
        {stabilitySamples ? (
          <ChartBox title="Stability during the test">
            {!udpOnly ? <h3 className="result-chart-title">Stability during the test</h3> : null}
            <StabilityChart samples={props.samples} totalLoss={loss} />
          </ChartBox>
        ) : totalsSentence ? (
          <p className="result-totals">{totalsSentence}</p>
        ) : null}
        {advanced && hasRetransmits(samples) ? (
          <ChartBox title="TCP retransmits per second">
            <h3 className="result-chart-title">TCP retransmits per second</h3>
            <RetransmitsChart samples={props.samples} totalRetransmits={metrics.retransmits} />
          </ChartBox>
        ) : null}
        {advanced && hasRttOrWindow(samples) ? (
          <ChartBox title="Round-trip time and send window">
            <h3 className="result-chart-title">Round-trip time and send window</h3>
            <RttChart samples={props.samples} />
          </ChartBox>
        ) : null}
      </section>

      <RouteSection
        status={routeStatus}
        place={run.server ? serverName(run.server) : "the server"}
        latencyMs={metrics.rttMs ?? null}
        onTrace={trace}
      />

      {detailed ? (
        <AdvancedSummary
          groups={groups}
          streams={metrics.summary?.streams ?? []}
          commandLine={quick ? [] : run.commandLine.map(withoutEngineName)}
        />
      ) : null}

      <div className="result-actions">
        <ActionButton label={props.actionLabel ?? "Run Again"} icon={props.actionIcon ?? "replay"} onClick={props.onAction} />
        {exportPdf.button}
        {email.button}
      </div>
      {exportPdf.message}
      {email.panel}
      <TechnicalDetails rows={technicalRows({ run, quick, detailed, metrics })} log={log} />
    </div>
  );
}

/** One run's result: its rating or ending, figures, graphs, detailed figures and technical details. */
export function RunResultView(props: RunResultViewProps) {
  const { run } = props;
  if (run.metrics === null || (run.state === "completed" && run.verdict === null)) return <EndingOnly {...props} />;
  return <FullResult {...props} metrics={run.metrics} />;
}
