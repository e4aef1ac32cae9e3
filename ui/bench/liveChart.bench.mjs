// Replays a two-hour bidirectional run with four streams each way into the live screen, one second
// at a time, in Chromium. At 10 min, 1 h and 2 h it times, in alternating pairs: the chart's work
// for one frame after a new second against a bare uPlot drawing the same columns at the same size,
// and the store's delivery of the second's two samples. Run with: node bench/liveChart.bench.mjs
import { execFileSync } from "node:child_process";
import { join, resolve } from "node:path";
import { launch, openPage } from "../tests/browser/harness.mjs";

const root = resolve(import.meta.dirname, "..");
const dist = join(root, "dist-bench");
const ROUNDS = Number(process.env.ROUNDS ?? 40);
const AT = [600, 3600, 7200];

execFileSync("npx", ["vite", "build", "--config", "bench/live/vite.config.ts", "--logLevel", "warn"], { cwd: root, stdio: "inherit" });

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const ms = (v) => v.toFixed(2).padStart(7);

const browser = await launch();
try {
  const { page, problems } = await openPage(browser, {}, { width: 1280, height: 860 }, { dist, ready: "[data-bench-ready]" });
  await page.evaluate(() => window.__bench.start());
  console.log(`live throughput chart, 8 stream lines + 2 totals, ${ROUNDS} pairs per length (ms, medians)`);
  console.log("  second   chart   uPlot alone   ratio (min–max)   delivery (max)");
  for (const at of AT) {
    await page.evaluate((to) => window.__bench.advance(to), at - ROUNDS);
    const rounds = await page.evaluate(async (n) => {
      const b = window.__bench;
      const out = [];
      for (let i = 0; i < n; i++) {
        const delivery = b.deliverSecond();
        // Alternate which goes first, so neither always meets a warmer cache.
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
    }, ROUNDS);
    const ratios = rounds.map((r) => r.ours / r.alone);
    const d = rounds.map((r) => r.delivery);
    console.log(
      `  ${String(at).padStart(6)} ${ms(median(rounds.map((r) => r.ours)))} ${ms(median(rounds.map((r) => r.alone)))}       ` +
        `${median(ratios).toFixed(2)} (${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)})     ` +
        `${ms(median(d))} (${Math.max(...d).toFixed(2)})`,
    );
  }
  if (problems.length) console.log("page problems:", problems);
} finally {
  await browser.close();
}
