// Replays a two-hour bidirectional run with four streams each way into the live screen, one second
// at a time, in WebKitGTK (the engine the window draws with) through its WebDriver and MiniBrowser.
// At 1 min, 10 min, 1 h and 2 h it times, in alternating pairs: the chart's work for one frame
// after a new second against a bare uPlot drawing the same columns at the same size in the same
// page, and the delivery of the second's two samples (the store and the re-render it sets off).
// Run with: node bench/liveChart.bench.mjs (under a virtual display when none is set);
// ROUNDS and REPLAYS in the environment change how many pairs are timed.
import { execFileSync, spawnSync } from "node:child_process";
import { join, resolve } from "node:path";
import { pollScript, servePage, startDriver } from "../tests/webkit/webdriver.mjs";

const root = resolve(import.meta.dirname, "..");
const dist = join(root, "dist-bench");
const ROUNDS = Number(process.env.ROUNDS ?? 40);
// Each replay loads the page afresh; the rounds of all replays are pooled per length.
const REPLAYS = Number(process.env.REPLAYS ?? 3);
const AT = [60, 600, 3600, 7200];

if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
  const r = spawnSync("xvfb-run", ["-a", process.execPath, ...process.argv.slice(1)], { stdio: "inherit" });
  process.exit(r.status ?? 1);
}

execFileSync("npx", ["vite", "build", "--config", "bench/live/vite.config.ts", "--logLevel", "warn"], { cwd: root, stdio: "inherit" });

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (s.length - 1) * q;
  const lo = Math.floor(at);
  return s[lo] + (s[Math.min(lo + 1, s.length - 1)] - s[lo]) * (at - lo);
};
const median = (xs) => quantile(xs, 0.5);
const ms = (v) => v.toFixed(2).padStart(7);

// In the page: `rounds` seconds, each delivered, then both frames timed, the order alternating so
// neither always meets a warmer cache.
async function timeRounds(rounds) {
  const b = window.__bench;
  const out = [];
  for (let i = 0; i < rounds; i++) {
    const store = b.deliverSecond();
    // The re-render the store's change sets off runs in a microtask; in the window the chart's
    // frame is a task of its own, after it, so it is timed with the delivery, not in a frame.
    const t0 = performance.now();
    await Promise.resolve();
    const delivery = store + performance.now() - t0;
    let ours, alone;
    if (i % 2) {
      alone = await b.aloneFrame();
      ours = await b.chartFrame();
    } else {
      ours = await b.chartFrame();
      alone = await b.aloneFrame();
    }
    out.push({ delivery, ours, alone });
    // Let the page's own rendering run between seconds, as it would.
    await new Promise((r) => setTimeout(r, 0));
  }
  return out;
}

const inPage = (fn, arg) => `const done = arguments[0];
  Promise.resolve((${fn})(${JSON.stringify(arg)})).then(done, (e) => done({ error: String(e && e.stack || e) }));`;

// Cross-origin isolation gives the page's clock 20 µs steps instead of 1 ms.
const page = await servePage({
  dist,
  headers: { "cross-origin-opener-policy": "same-origin", "cross-origin-embedder-policy": "require-corp" },
});
// The window turns off GPU compositing (hardware acceleration policy "never"); this is its
// environment-wide form for MiniBrowser, which has no switch for it.
const driver = await startDriver({ scriptMs: 30 * 60_000, env: { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: "1" } });
/** One replay of the run in a freshly loaded page: the timed rounds at each length. */
async function replay() {
  await driver.open(page.url);
  const shown = await driver.run(
    pollScript(`() => document.querySelector("[data-bench-ready]") && document.fonts.status === "loaded" && ({
      isolated: self.crossOriginIsolated, width: innerWidth, height: innerHeight, ratio: devicePixelRatio })`),
  );
  if (shown.timeout || !shown.isolated) throw new Error(`bench page not ready: ${JSON.stringify(shown)}`);
  await driver.run(inPage(() => window.__bench.start()));
  // A plot off screen is never shown, and its drawing skips the work a shown one does.
  const hidden = await driver.run(
    inPage(() =>
      ['[data-chart="throughput"] canvas', "#alone canvas"].filter((sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth;
      }),
    ),
  );
  if (hidden.length) throw new Error(`not wholly on screen: ${hidden.join(", ")}`);
  const byLength = new Map();
  for (const at of AT) {
    await driver.run(inPage((to) => window.__bench.advance(to), at - ROUNDS));
    const rounds = await driver.run(inPage(timeRounds, ROUNDS));
    if (rounds.error) throw new Error(rounds.error);
    byLength.set(at, rounds);
  }
  return { shown, byLength };
}

try {
  await driver.size(1280, 860);
  const all = new Map(AT.map((at) => [at, []]));
  let shown;
  for (let i = 0; i < REPLAYS; i++) {
    const r = await replay();
    shown = r.shown;
    for (const [at, rounds] of r.byLength) all.get(at).push(...rounds);
  }
  const version = execFileSync("sh", ["-c", "pkg-config --modversion webkit2gtk-4.1 2>/dev/null || true"], { encoding: "utf8" }).trim();
  console.log(`WebKitGTK ${version || "(version unknown)"}, MiniBrowser ${shown.width}x${shown.height} at pixel ratio ${shown.ratio}`);
  console.log(`live throughput chart, 8 stream lines + 2 totals, ${REPLAYS} replays x ${ROUNDS} pairs per length (ms, medians)`);
  console.log("  second   chart   uPlot alone   ratio (middle half)   delivery (max)");
  for (const [at, rounds] of all) {
    const ratios = rounds.map((r) => r.ours / r.alone);
    const d = rounds.map((r) => r.delivery);
    console.log(
      `  ${String(at).padStart(6)} ${ms(median(rounds.map((r) => r.ours)))} ${ms(median(rounds.map((r) => r.alone)))}       ` +
        `${median(ratios).toFixed(2)} (${quantile(ratios, 0.25).toFixed(2)}–${quantile(ratios, 0.75).toFixed(2)})       ` +
        `${ms(median(d))} (${Math.max(...d).toFixed(2)})`,
    );
  }
} finally {
  await driver.quit();
  await page.close();
}
