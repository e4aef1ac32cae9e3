import { RetransmitsChart, RttChart, StabilityChart, ThroughputChart } from "../../shared/chart/charts";

// The run charts of the Quick Test stand-in, in their own chunk: the plotter is only needed once a
// run is in flight, so the first screen paints without parsing it.
export default function RunCharts({
  stability,
  retransmits,
  rtt,
}: {
  stability: boolean;
  retransmits: boolean;
  rtt: boolean;
}) {
  return (
    <div className="card">
      <ThroughputChart />
      {stability ? <StabilityChart /> : null}
      {retransmits ? <RetransmitsChart /> : null}
      {rtt ? <RttChart /> : null}
    </div>
  );
}
