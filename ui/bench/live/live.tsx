// The live screen of a bidirectional run with four streams each way, fed one second at a time,
// beside a bare uPlot that draws the same columns. The driver (../liveChart.bench.mjs) calls
// window.__bench to time each piece.
import "../../shared/chart/localeGuard";
import "@fontsource-variable/inter/wght.css";
import "@fontsource-variable/space-grotesk/wght.css";
import "uplot/dist/uPlot.min.css";
import "../../shared/styles/tokens.css";
import "../../shared/styles/app.css";
import "../../shared/styles/screens.css";
import "../../shared/styles/forms.css";
import { createRoot } from "react-dom/client";
import uPlot from "uplot";
import LiveScreen from "../../features/live-test/LiveScreen";
import { useRunStore } from "../../shared/run/runStore";
import type { IntervalSample, Leg, RunSnapshot } from "../../shared/records";
import { config, run, sample } from "../../tests/fixtures.mjs";

// Frames are run by the driver, one at a time, so each one's work is timed by itself.
const frames: FrameRequestCallback[] = [];
window.requestAnimationFrame = (cb) => frames.push(cb);
window.cancelAnimationFrame = (id) => {
  frames[id - 1] = () => {};
};

const STREAMS = [5, 7, 9, 11];
let seq = 0;
let second = 0;

function sampleAt(t: number, leg: Leg): IntervalSample {
  const wave = (k: number) => 100 + 20 * Math.sin(t / 37 + k) + 5 * Math.sin(t / 3 + 2 * k);
  const streams = STREAMS.map((id, k) => ({ id, bitsPerSecond: wave(k + (leg === "upload" ? 4 : 0)) * 1e6, retransmits: null, rttUs: null, sndCwnd: null }));
  const total = streams.reduce((a, s) => a + s.bitsPerSecond, 0) / 1e6;
  return sample(t, leg, total, { legKind: "custom", streams });
}

// The bare plot's own columns, filled outside the timed spans: x, 8 stream lines, the 2 totals.
const LONGEST = 7200 + 60;
const plain = Array.from({ length: 1 + 2 * STREAMS.length + 2 }, () => new Float64Array(LONGEST));

function fillPlain(t: number, down: IntervalSample, up: IntervalSample) {
  const i = t - 1;
  plain[0][i] = t;
  [down, up].forEach((s, k) => {
    s.streams!.forEach((p, j) => (plain[1 + k * STREAMS.length + j][i] = p.bitsPerSecond / 1e6));
    plain[1 + 2 * STREAMS.length + k][i] = s.bitsPerSecond / 1e6;
  });
}

/** One second of the run, a download and an upload interval; answers the store's time for both. */
function deliverSecond(): number {
  second++;
  const down = sampleAt(second, "download");
  const up = sampleAt(second, "upload");
  fillPlain(second, down, up);
  const store = useRunStore.getState();
  const t0 = performance.now();
  store.applyEvent({ interval: { run_id: "run-1", seq: ++seq, sample: down } });
  store.applyEvent({ interval: { run_id: "run-1", seq: ++seq, sample: up } });
  return performance.now() - t0;
}

const canvasOf = (sel: string) => document.querySelector<HTMLCanvasElement>(`${sel} canvas`)!;

// Reading a pixel back makes the canvas finish its drawing inside the timed span.
const settle = async (canvas: HTMLCanvasElement) => {
  await Promise.resolve();
  canvas.getContext("2d")!.getImageData(0, 0, 1, 1);
};

// The chart's canvas is looked up outside the timed span, as the bare plot's is at hand; again
// only when the frame built the plot afresh.
let chartCanvas: HTMLCanvasElement | null = null;

async function chartFrame(): Promise<number> {
  if (!chartCanvas?.isConnected) chartCanvas = canvasOf('[data-chart="throughput"]');
  const t0 = performance.now();
  const due = frames.splice(0);
  for (const cb of due) cb(t0);
  if (!chartCanvas?.isConnected) chartCanvas = canvasOf('[data-chart="throughput"]');
  await settle(chartCanvas);
  return performance.now() - t0;
}

let alone: uPlot | null = null;

const aloneData = (): uPlot.AlignedData => plain.map((c) => c.subarray(0, second)) as uPlot.AlignedData;

/** uPlot by itself on the same columns, at the chart's size, with the same lines. */
function makeAlone() {
  const ours = canvasOf('[data-chart="throughput"]').parentElement!.parentElement!;
  const holder = document.getElementById("alone")!;
  holder.style.width = `${ours.clientWidth}px`;
  const line = (stroke: string, width: number): uPlot.Series => ({ stroke, width, spanGaps: true, points: { show: false } });
  alone = new uPlot(
    {
      width: ours.clientWidth,
      height: 220,
      cursor: { show: false },
      legend: { show: false },
      scales: { x: { time: false } },
      series: [{}, ...STREAMS.map(() => line("#5c8af0", 1)), ...STREAMS.map(() => line("#ce793d", 1)), line("#2563eb", 2.5), line("#c2570c", 2.5)],
    },
    aloneData(),
    holder,
  );
}

async function aloneFrame(): Promise<number> {
  const data = aloneData();
  const t0 = performance.now();
  alone!.setData(data);
  await settle(alone!.ctx.canvas);
  return performance.now() - t0;
}

/** Runs the run on to second `to`, painting every `every` seconds untimed. */
async function advance(to: number, every = 60) {
  while (second < to) {
    deliverSecond();
    if (second % every === 0 || second === to) await chartFrame();
  }
}

const snap: RunSnapshot = {
  run: run({ config: config({ mode: "custom", direction: "bidirectional", streams: 4, limit: { seconds: 7200 } }) }),
  samples: [],
  lastSeq: 0,
  leg: { index: 1, total: 2, kind: "custom", commandLine: [], seconds: 7200 },
};

Object.assign(window, {
  __bench: {
    async start() {
      useRunStore.getState().applySnapshot(snap);
      await advance(1);
      makeAlone();
    },
    advance,
    deliverSecond,
    chartFrame,
    aloneFrame,
    second: () => second,
  },
});

createRoot(document.getElementById("root")!).render(
  <div className="window" data-bench-ready="">
    <main className="content mounted">
      <LiveScreen />
    </main>
  </div>,
);
