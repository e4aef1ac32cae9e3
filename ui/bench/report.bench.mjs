// Export PDF of a one-hour Quick Test, opened from History in headless chromium with the fake
// core the browser tests use. Target: the report is built in under 1 s.
// Run with: npm run bench:report
//   or: node bench/report.bench.mjs [pages] [warm builds per page] [pixel ratio, 2 for a HiDPI window]
//
// Timed in the page with performance.now(), from the press of Export PDF:
//   build      chart capture + report words + PDF, until the bytes are handed to saveReport
//   hand-off   the bytes turned into the bridge message, until it is posted to the core
// The first build of a page also loads the PDF writer; it is reported apart from the warm ones.
// Exits non-zero only when the bench cannot run, never on a slow figure.
import { ensureBuilt, launch, openPage } from "../tests/browser/harness.mjs";
import { config, sample, server } from "../tests/browser/fixtures.mjs";
import { hops, storedRun } from "../tests/browser/historyFixtures.mjs";
import { metrics } from "../tests/browser/quickFixtures.mjs";

const PAGES = Number(process.argv[2] ?? 3);
const WARM = Number(process.argv[3] ?? 5);
const SCALE = Number(process.argv[4] ?? 1);
const SECONDS = 3600;
const STREAMS = 4;
const TARGET_MS = 1000;

// A fixed wobble, so the graphs look like a real line and every run draws the same PNGs.
const wobble = (t, k) => Math.sin(t * 0.37 + k) * 0.5 + Math.sin(t * 0.011 + 2 * k) * 0.5;

function tcpSample(t, leg) {
  const mbps = (leg === "download" ? 90 : 40) * (1 + 0.15 * wobble(t, leg === "download" ? 1 : 2));
  const up = leg === "upload";
  const streams = Array.from({ length: STREAMS }, (_, i) => ({
    id: i + 1, bitsPerSecond: (mbps * 1e6 * (1 + 0.2 * wobble(t, i + 3))) / STREAMS,
    retransmits: up ? t % 7 : null, rttUs: up ? 15_000 + 3000 * wobble(t, i) : null, sndCwnd: up ? 1_200_000 : null,
  }));
  return sample(t, leg, mbps, {
    retransmits: up ? (t % 7) * STREAMS : null, rttUs: up ? Math.round(15_000 + 3000 * wobble(t, 5)) : null,
    sndCwnd: up ? 1_200_000 : null, streams,
  });
}

/** A finished one-hour Quick Test: each TCP direction for 3600 s, then the 5 s UDP step. */
function hourRun() {
  const samples = [];
  for (const leg of ["download", "upload"]) for (let t = 1; t <= SECONDS; t++) samples.push(tcpSample(t, leg));
  for (let t = 1; t <= 5; t++)
    samples.push({ ...sample(t, "download", 1), legKind: "udpStability", jitterMs: 1 + t / 10, lostPercent: t === 3 ? 0.5 : 0 });
  const streamTotals = ["download", "upload"].flatMap((leg) =>
    Array.from({ length: STREAMS }, (_, i) => ({
      id: i + 1, leg, sentMbps: 25, receivedMbps: 23.5, retransmits: leg === "upload" ? 900 : null, jitterMs: null, lostPercent: null,
    })),
  );
  return {
    ...storedRun(0, { config: config("simple", SECONDS) }),
    finishedAt: new Date(Date.parse(storedRun(0).startedAt) + (2 * SECONDS + 15) * 1000).toISOString(),
    samples,
    metrics: { ...metrics, elapsedSeconds: 2 * SECONDS + 5, summary: { ...metrics.summary, streams: streamTotals } },
    route: { target: server.host, tracedAt: "2026-12-19T09:02:00Z", reached: true, hops: hops(12) },
  };
}

// In the page: marks the press, the hand-over of the bytes to saveReport (its Array.from, the
// last one on bytes before the message) and the posting of the message; catches save_report.
function instrument() {
  const b = (window.__bench = { capture: 0, handedAt: 0, postedAt: 0, message: null });
  const from = Array.from;
  Array.from = function (items, ...rest) {
    if (items instanceof Uint8Array) b.handedAt = performance.now();
    return from.call(this, items, ...rest);
  };
  const toDataURL = HTMLCanvasElement.prototype.toDataURL;
  HTMLCanvasElement.prototype.toDataURL = function (...args) {
    const t = performance.now();
    try {
      return toDataURL.apply(this, args);
    } finally {
      b.capture += performance.now() - t;
    }
  };
  const handler = window.webkit.messageHandlers.vantrel;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (text) => {
    const m = JSON.parse(text);
    if (m.cmd !== "save_report") return post(text);
    b.postedAt = performance.now();
    b.message = m;
  };
}

async function oneBuild(page) {
  const started = await page.evaluate(() => {
    const b = window.__bench;
    Object.assign(b, { capture: 0, handedAt: 0, postedAt: 0, message: null });
    const button = [...document.querySelectorAll("button")].find((e) => e.textContent.trim() === "Export PDF" && !e.disabled);
    if (!button) throw new Error("no enabled Export PDF button");
    const t = performance.now();
    button.click();
    return t;
  });
  await page.waitForFunction(() => window.__bench.message !== null, null, { timeout: 60_000 });
  const r = await page.evaluate(() => {
    const b = window.__bench;
    const pdf = JSON.parse(b.message.args).pdf;
    // A cancelled save dialog: the button comes back for the next press.
    window.__VANTREL_INTERNAL__.settle(b.message.id, true, null);
    return { capture: b.capture, handedAt: b.handedAt, postedAt: b.postedAt, head: pdf.slice(0, 5), bytes: pdf.length };
  });
  await page.getByRole("button", { name: "Export PDF" }).waitFor();
  if (!r.handedAt) throw new Error("the report bytes were never handed to saveReport");
  return { build: r.handedAt - started, handOff: r.postedAt - r.handedAt, capture: r.capture, head: r.head, bytes: r.bytes };
}

async function openResult(browser, run) {
  const opened = await openPage(browser, { history: [storedRun(0)], stored: { [run.id]: run } });
  const { page } = opened;
  await page.click('[data-route="history"]');
  await page.getByRole("button", { name: /^View result:/ }).click();
  await page.locator('[data-report-chart="Speed during the test"] canvas').waitFor();
  await page.locator('[data-report-chart="Stability during the test"] canvas').waitFor();
  await page.evaluate(instrument);
  const graphs = await page.$$eval("[data-report-chart] canvas", (cs) => cs.map((c) => `${c.width}x${c.height}`));
  return { ...opened, graphs };
}

function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  return { min: s[0], median: mid, max: s.at(-1) };
}
const ms = (v) => `${v.toFixed(1).padStart(7)} ms`;

function line(label, values) {
  const { min, median, max } = stats(values);
  return `  ${label.padEnd(28)} min ${ms(min)}   median ${ms(median)}   max ${ms(max)}`;
}

async function main() {
  if (!(PAGES >= 1 && WARM >= 1 && SCALE > 0)) throw new Error("usage: report.bench.mjs [pages >= 1] [warm builds >= 1] [pixel ratio > 0]");
  ensureBuilt();
  const run = hourRun();
  const browser = await launch();
  // The graphs draw at the window's pixel ratio, so a HiDPI window hands the PDF writer 4x the pixels.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = (options) => newContext({ ...options, deviceScaleFactor: SCALE });
  const cold = [];
  const warm = [];
  let checked = null;
  let graphs = [];
  const problems = [];
  try {
    for (let p = 0; p < PAGES; p++) {
      const opened = await openResult(browser, run);
      graphs = opened.graphs;
      for (let i = 0; i <= WARM; i++) {
        const r = await oneBuild(opened.page);
        if (!checked) {
          checked = r;
          const head = String.fromCharCode(...r.head);
          if (head !== "%PDF-") throw new Error(`the bytes begin with ${JSON.stringify(head)}, not "%PDF-"`);
        }
        (i === 0 ? cold : warm).push(r);
      }
      problems.push(...opened.problems);
      await opened.context.close();
    }
  } finally {
    await browser.close();
  }

  const tcp = run.samples.filter((s) => s.legKind !== "udpStability").length;
  console.log(`Export PDF of a one-hour Quick Test (${tcp} TCP samples, ${STREAMS} streams per direction, ${run.route.hops.length} hops)`);
  console.log(`Report: ${(checked.bytes / 1024).toFixed(0)} KiB, starts with "%PDF-"; graphs ${graphs.join(", ")} px`);
  console.log(`Headless chromium, window 1280x860 at pixel ratio ${SCALE}`);
  console.log(`\nFirst build of a page, loading the PDF writer (${cold.length} pages):`);
  console.log(line("build", cold.map((r) => r.build)));
  console.log(line("  of which chart capture", cold.map((r) => r.capture)));
  console.log(line("hand-off to the core", cold.map((r) => r.handOff)));
  console.log(`\nWarm builds (${warm.length}, ${WARM} per page):`);
  console.log(line("build", warm.map((r) => r.build)));
  console.log(line("  of which chart capture", warm.map((r) => r.capture)));
  console.log(line("hand-off to the core", warm.map((r) => r.handOff)));
  const verdict = (label, rs) => {
    const m = stats(rs.map((r) => r.build)).median;
    return `  ${label}: median ${m.toFixed(0)} ms, ${m < TARGET_MS ? "under" : "NOT under"} ${TARGET_MS} ms`;
  };
  console.log(`\nTarget: a one-hour run's report built in under ${TARGET_MS} ms`);
  console.log(verdict("first build", cold));
  console.log(verdict("warm builds", warm));
  if (problems.length) console.log(`\nThe page reported: ${problems.join("; ")}`);
}

main().catch((err) => {
  console.error(`report bench could not run: ${err?.stack ?? err}`);
  process.exit(1);
});
