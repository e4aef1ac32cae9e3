// The chart data of the longest Quick Test run, rebuilt as each new second arrives:
// 3600 s, both directions, four streams each. Run with: npx vitest bench --run bench/
import { bench, describe } from "vitest";
import { buildRttData, buildRetransmitData, buildStabilityData, buildThroughputSeries } from "../shared/chart/chartData";
import type { IntervalSample } from "../shared/records";

const samples: IntervalSample[] = [];
for (let t = 1; t <= 3600; t++) {
  for (const leg of ["download", "upload"] as const) {
    samples.push({
      startSeconds: t - 1, endSeconds: t, bitsPerSecond: 4e8, bytes: 5e7, retransmits: leg === "upload" ? 2 : null,
      sndCwnd: leg === "upload" ? 1_200_000 : null, rttUs: leg === "upload" ? 15_000 : null, jitterMs: null,
      lostPercent: null, leg, legKind: "custom", omitted: false,
      streams: [1, 2, 3, 4].map((id) => ({ id, bitsPerSecond: 1e8, retransmits: null, rttUs: null, sndCwnd: null })),
    });
  }
}

describe("one repaint of a 3600 s run with 8 stream lines", () => {
  bench("throughput series", () => void buildThroughputSeries(samples));
  bench("stability", () => void buildStabilityData(samples));
  bench("retransmits", () => void buildRetransmitData(samples));
  bench("round trip and window", () => void buildRttData(samples));
});
