import { formatMbps } from "../../shared/chart/chartData";
import type { HostSample } from "../../shared/records";
import { CHART_BASE, CHART_HEIGHT, CHART_WIDTH, chartPoints, chartTop } from "./hostChart";

/** The current test's throughput as one plain line; cheap enough to redraw on every sample. */
export function HostChart({ samples }: { samples: readonly HostSample[] }) {
  const top = chartTop(samples.map((s) => s.bitsPerSecond / 1e6));
  const points = chartPoints(samples, top);
  const last = samples.at(-1);
  const label = last
    ? `Throughput of the current test, latest ${formatMbps(last.bitsPerSecond / 1e6)} Mbps`
    : "Throughput of the current test: no data yet";
  const half = (CHART_BASE - 56).toString();
  return (
    <svg
      className="host-chart"
      role="img"
      aria-label={label}
      viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`}
      width={CHART_WIDTH}
      height={CHART_HEIGHT}
    >
      <line className="grid-line" x1="0" x2={CHART_WIDTH} y1={half} y2={half} />
      <line className="axis-line" x1="0" x2={CHART_WIDTH} y1={CHART_BASE} y2={CHART_BASE} />
      <text className="scale-label" x="2" y="12">{`${top} Mbps`}</text>
      <text className="scale-label" x="2" y={CHART_BASE - 3}>
        0
      </text>
      {points.length > 0 ? (
        <polyline className="series" points={points.map((p) => `${p.x},${p.y}`).join(" ")} />
      ) : null}
    </svg>
  );
}
