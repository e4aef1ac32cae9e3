import type { ReactNode } from "react";
import { formatMbps, formatPercent } from "../chart/chartData";
import { HELP } from "../help/helpText";
import type { LegKind } from "../records";
import { InfoTip } from "../ui/InfoTip";
import {
  downloadNote,
  latencyNote,
  skippedNote,
  STABILITY_NOT_CHOSEN_NOTE,
  stabilityNote,
  uploadNote,
} from "./describe";
import { skippedLeg, type ResultFacts } from "./resultFacts";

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

/** The headline figures, each with its note; a step's failure is told on its own figure. */
export function ResultFigures({ facts }: { facts: ResultFacts }) {
  const { run, metrics, ending, cardFor } = facts;
  const reason = ending?.reason ?? null;
  const inCard = (kind: LegKind) => (reason && cardFor === kind ? <span className="result-card-reason">{reason.title}. {reason.body}</span> : null);
  const dl = metrics.downloadMbps;
  const ul = metrics.uploadMbps;
  const rtt = metrics.rttMs;
  const jitter = metrics.jitterMs;
  const loss = metrics.packetLossPercent;
  const downloadSkip = skippedLeg(run, "tcpDownload");
  const downloadSkipNote = downloadSkip ? skippedNote("tcpDownload", downloadSkip.reason) : null;
  const stabilitySkip = skippedLeg(run, "udpStability");
  const stabilitySkipNote = stabilitySkip ? skippedNote("udpStability", stabilitySkip.reason) : null;
  return (
    <div className="metrics result-figures">
      {facts.showDownload ? (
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
      {facts.showUpload ? (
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
          (facts.stabilityChosen ? stabilitySkipNote ?? stabilityNote(jitter, loss) : STABILITY_NOT_CHOSEN_NOTE)
        }
      />
    </div>
  );
}
