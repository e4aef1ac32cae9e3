import type { ReactNode } from "react";
import { formatMs, formatPercent, hasRetransmits, hasRttOrWindow, hasStabilitySamples } from "../chart/chartData";
import { RetransmitsChart, RttChart, StabilityChart, ThroughputChart } from "../chart/charts";
import { HELP } from "../help/helpText";
import type { IntervalSample } from "../records";
import { REPORT_CHART_ATTRIBUTE } from "../report/captureCharts";
import { InfoTip } from "../ui/InfoTip";
import { skippedLeg, type ResultFacts } from "./resultFacts";

/** The sentence that stands for the stability graph when only the step's totals arrived. */
export function stabilityTotalsSentence(jitterMs: number | null, lossPercent: number | null): string | null {
  const parts: string[] = [];
  if (jitterMs != null) parts.push(`Jitter ${formatMs(jitterMs)} ms`);
  if (lossPercent != null) parts.push(`${formatPercent(lossPercent)}% packet loss`);
  if (!parts.length) return null;
  return `${parts.join(" and ")} over the whole step. Per-second detail needs a server that allows reverse UDP.`;
}

function ChartBox({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="result-chart" {...{ [REPORT_CHART_ATTRIBUTE]: title }}>
      {children}
    </div>
  );
}

export interface ResultGraphsProps {
  facts: ResultFacts;
  /** The samples the figures were measured from. */
  samples: readonly IntervalSample[];
  /** A stored run's samples; absent, the charts follow the run in the store. */
  fixed: readonly IntervalSample[] | undefined;
  intervalCount: number;
}

/** The graphs card: speed, or stability alone for a UDP-only run, and an Advanced run's two more. */
export function ResultGraphs({ facts, samples, fixed, intervalCount }: ResultGraphsProps) {
  const { metrics, udpOnly, advanced } = facts;
  const loss = metrics.packetLossPercent;
  const stabilitySamples = facts.stabilityChosen && hasStabilitySamples(samples);
  const totalsSentence =
    !stabilitySamples && facts.quick && skippedLeg(facts.run, "udpStability") === null
      ? stabilityTotalsSentence(metrics.jitterMs, loss)
      : null;
  return (
    <section className="card result-graphs">
      <div className="result-graphs-head">
        <h2 className="result-card-title">
          {udpOnly ? "Stability during the test" : "Speed during the test"}{" "}
          <InfoTip topic="the graph" text={udpOnly ? HELP.stabilityGraph : HELP.speedGraph} />
        </h2>
        <span className="chip">
          {intervalCount} intervals ({metrics.elapsedSeconds.toFixed(1)}s)
        </span>
        <InfoTip topic="intervals" text={HELP.intervals} />
      </div>
      {!udpOnly ? (
        <ChartBox title="Speed during the test">
          <ThroughputChart samples={fixed} />
        </ChartBox>
      ) : null}
      {stabilitySamples ? (
        <ChartBox title="Stability during the test">
          {!udpOnly ? <h3 className="result-chart-title">Stability during the test</h3> : null}
          <StabilityChart samples={fixed} totalLoss={loss} />
        </ChartBox>
      ) : totalsSentence ? (
        <p className="result-totals">{totalsSentence}</p>
      ) : null}
      {advanced && hasRetransmits(samples) ? (
        <ChartBox title="TCP retransmits per second">
          <h3 className="result-chart-title">TCP retransmits per second</h3>
          <RetransmitsChart samples={fixed} totalRetransmits={metrics.retransmits} />
        </ChartBox>
      ) : null}
      {advanced && hasRttOrWindow(samples) ? (
        <ChartBox title="Round-trip time and send window">
          <h3 className="result-chart-title">Round-trip time and send window</h3>
          <RttChart samples={fixed} />
        </ChartBox>
      ) : null}
    </section>
  );
}
