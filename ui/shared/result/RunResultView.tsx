import { useRef } from "react";
import type { IntervalSample, Route, RunMetrics } from "../records";
import { withoutEngineName } from "../brand";
import { HELP } from "../help/helpText";
import { useRunStore } from "../run/runStore";
import { Icon, type IconName } from "../ui/Icon";
import { InfoTip } from "../ui/InfoTip";
import { portLabel, serverHost } from "../ui/serverName";
import { makeReport } from "../report/makeReport";
import type { ReportInput } from "../report/reportContent";
import { AdvancedSummary } from "./AdvancedSummary";
import { failureMessage, STABILITY_NOT_CHOSEN_NOTE } from "./describe";
import { detailGroups } from "./detailGroups";
import { useEmailReport } from "./EmailReport";
import { resultFacts } from "./resultFacts";
import { ResultFigures } from "./ResultFigures";
import { ResultGraphs } from "./ResultGraphs";
import { ResultSummary } from "./ResultSummary";
import { useExport } from "./useExport";
import { RouteSection, useRoute } from "./RouteSection";
import type { RunView } from "./runView";
import "./result.css";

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

function FullResult(props: RunResultViewProps & { metrics: RunMetrics }) {
  const { run, metrics } = props;
  const { status: routeStatus, trace } = useRoute(run.runId, props.route ?? null, props.traceNow ?? false);
  const storeSamples = useRunStore((s) => s.samples);
  // The list grows in place; its count re-renders the figures drawn from it.
  useRunStore((s) => s.samples.length);
  const samples = props.samples ?? storeSamples;
  const facts = resultFacts(run, metrics);
  const { quick, advanced } = facts;
  const detailed = advanced || quick;
  const protocolLabel = quick ? (facts.udpOnly ? "UDP" : facts.stabilityChosen ? "TCP + UDP" : "TCP") : null;
  const groups = detailed
    ? detailGroups({
        metrics,
        samples,
        server: run.server,
        protocol: run.protocol,
        protocolLabel,
        udpNote: quick && !facts.stabilityChosen ? STABILITY_NOT_CHOSEN_NOTE : null,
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
      <ResultSummary facts={facts} showRecency={props.showRecency ?? true} />
      <ResultFigures facts={facts} />
      <ResultGraphs facts={facts} samples={samples} fixed={props.samples} intervalCount={props.intervalCount} />

      <RouteSection status={routeStatus} place={facts.place} latencyMs={metrics.rttMs ?? null} onTrace={trace} />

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
