// The chart data of the longest Quick Test run: 3600 s, both directions, four streams each.
// Run with: npx vitest bench --run bench/
import { bench, describe } from "vitest";
import { buildRttData, buildRetransmitData, buildStabilityData, buildThroughputSeries } from "../shared/chart/chartData";
import { isThroughputSample, ThroughputColumns } from "../shared/chart/columns";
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

describe("the throughput columns of a 3600 s run with 8 stream lines, built at once", () => {
  bench("throughput columns", () => {
    // As the columns of a stored run are made: room for as many rows as samples.
    const c = new ThroughputColumns(samples.length);
    for (const s of samples) if (!s.omitted && isThroughputSample(s)) c.add(s);
  });
  // The floor: the same eleven typed columns filled by a loop that knows their layout.
  bench("plain fill of the same columns", () => {
    const cols = Array.from({ length: 11 }, () => new Float64Array(3600));
    for (const s of samples) {
      if (s.omitted || !isThroughputSample(s)) continue;
      const i = s.endSeconds - 1;
      const up = s.leg === "upload" ? 1 : 0;
      cols[0][i] = s.endSeconds;
      cols[1 + up][i] = s.bitsPerSecond / 1e6;
      s.streams!.forEach((p, j) => (cols[3 + 4 * up + j][i] = p.bitsPerSecond / 1e6));
    }
  });
});

// The data functions answer plain lists with null gaps, built fresh from a copy each time.
describe("the data functions over the same run", () => {
  bench("throughput series", () => void buildThroughputSeries(samples.slice()));
  bench("stability", () => void buildStabilityData(samples.slice()));
  bench("retransmits", () => void buildRetransmitData(samples.slice()));
  bench("round trip and window", () => void buildRttData(samples.slice()));
});
