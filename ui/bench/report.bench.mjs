// Export PDF of a one-hour Quick Test, opened from History in headless chromium with the fake
// core the browser tests use. Target: the report is built in under 1 s.
// Run with: npm run bench:report
//   or: node bench/report.bench.mjs [pages] [warm builds per page] [pixel ratio, 2 for a HiDPI window]
//
// Timed in the page with performance.now(), from the press of Export PDF:
//   build      chart capture + report words + PDF, until the bytes are handed to saveReport
//   hand-off   the bytes turned into the bridge message, until it is posted to the core
// The first build of a page also loads the PDF writer; it is reported apart from the warm ones.
//
// Anchor, in the same page after each of our builds: a bare jsPDF document made with none of our
// code. jsPDF alone (bench/jspdfAlone.mjs) is bundled by vite as the page bundles it and loaded
// with import() the first time, as Export PDF loads its chunk; then one A4 page gets the two
// graphs' PNG data URLs (taken once, from the first capture) through addImage at the report's
// sizes, a few lines of text, and output("arraybuffer"). Its first run includes that load.
// Exits non-zero only when the bench cannot run, never on a slow figure.
import { build as viteBuild } from "vite";
import { ORIGIN, ensureBuilt, launch, openPage } from "../tests/browser/harness.mjs";
import { config, sample, server } from "../tests/fixtures.mjs";
import { hops, storedRun } from "../tests/browser/historyFixtures.mjs";
import { metrics } from "../tests/browser/quickFixtures.mjs";

const PAGES = Number(process.argv[2] ?? 3);
const WARM = Number(process.argv[3] ?? 5);
const SCALE = Number(process.argv[4] ?? 1);
const SECONDS = 3600;
const STREAMS = 4;
const TARGET_MS = 1000;
// The report's A4 page in points: its margin and the width a graph is drawn at.
const MARGIN = 48;
const CONTENT_W = 595.28 - 2 * MARGIN;
const ANCHOR_BASE = "/anchor/";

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
    ...storedRun(0, { config: config({ limit: { seconds: SECONDS } }) }),
    finishedAt: new Date(Date.parse(storedRun(0).startedAt) + (2 * SECONDS + 15) * 1000).toISOString(),
    samples,
    metrics: { ...metrics, elapsedSeconds: 2 * SECONDS + 5, summary: { ...metrics.summary, streams: streamTotals } },
    route: { target: server.host, tracedAt: "2026-12-19T09:02:00Z", reached: true, hops: hops(12) },
  };
}

// In the page: marks the press, the hand-over of the bytes to saveReport (its Array.from, the
// last one on bytes before the message) and the posting of the message; catches save_report.
function instrument() {
  const b = (window.__bench = { capture: 0, handedAt: 0, postedAt: 0, message: null, pngs: [] });
  const from = Array.from;
  Array.from = function (items, ...rest) {
    if (items instanceof Uint8Array) b.handedAt = performance.now();
    return from.call(this, items, ...rest);
  };
  const toDataURL = HTMLCanvasElement.prototype.toDataURL;
  HTMLCanvasElement.prototype.toDataURL = function (...args) {
    const t = performance.now();
    try {
      const url = toDataURL.apply(this, args);
      b.pngs.push({ url, width: this.width, height: this.height });
      return url;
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
    Object.assign(b, { capture: 0, handedAt: 0, postedAt: 0, message: null, pngs: [] });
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

/** jsPDF alone, bundled with vite's defaults as the page's chunks are: its files by path, and its entry. */
async function bundleAnchor() {
  const out = await viteBuild({
    configFile: false,
    root: new URL("..", import.meta.url).pathname,
    base: ANCHOR_BASE,
    logLevel: "silent",
    build: {
      write: false,
      modulePreload: { polyfill: false },
      rolldownOptions: { input: "bench/jspdfAlone.mjs", preserveEntrySignatures: "strict" },
    },
  });
  const files = new Map();
  let entry = null;
  for (const f of [out].flat().flatMap((o) => o.output)) {
    if (f.type !== "chunk") continue;
    files.set(ANCHOR_BASE + f.fileName, f.code);
    if (f.isEntry) entry = ORIGIN + ANCHOR_BASE + f.fileName;
  }
  if (!entry) throw new Error("the jsPDF bundle has no entry chunk");
  return { files, entry };
}

// Served from the page's own origin, beside its chunks, so the import costs what Export PDF's does.
async function serveAnchor(page, files) {
  await page.route(`${ORIGIN}${ANCHOR_BASE}**`, (route) => {
    const code = files.get(new URL(route.request().url()).pathname);
    if (code === undefined) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, body: code, headers: { "content-type": "text/javascript" } });
  });
}

// In the page: the anchor document, timed from the import of jsPDF to its bytes.
async function anchorBuild({ entry, margin, width }) {
  const t = performance.now();
  const { jsPDF } = await import(entry);
  const loaded = performance.now();
  const doc = new jsPDF({ unit: "pt", format: "a4", compress: true });
  doc.setFont("helvetica", "bold");
  doc.setFontSize(18);
  doc.text("Throughput over one hour", margin, margin + 18);
  doc.setFont("helvetica", "normal");
  doc.setFontSize(10);
  let y = margin + 36;
  for (const png of window.__anchorPngs) {
    const height = (width * png.height) / png.width;
    doc.addImage(png.url, "PNG", margin, y, width, height, undefined, "FAST");
    y += height + 8;
    doc.text(`Graph of ${png.width} x ${png.height} px`, margin, y + 10);
    y += 24;
  }
  doc.text(["Download 90 Mbps, upload 40 Mbps", "4 streams per direction", "12 hops to the server"], margin, y + 10);
  const bytes = doc.output("arraybuffer");
  const done = performance.now();
  return { total: done - t, load: loaded - t, head: [...new Uint8Array(bytes, 0, 5)], bytes: bytes.byteLength };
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

function expectPdf(what, head) {
  const text = String.fromCharCode(...head);
  if (text !== "%PDF-") throw new Error(`${what}'s bytes begin with ${JSON.stringify(text)}, not "%PDF-"`);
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
  const anchor = await bundleAnchor();
  const run = hourRun();
  const browser = await launch();
  // The graphs draw at the window's pixel ratio, so a HiDPI window hands the PDF writer 4x the pixels.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = (options) => newContext({ ...options, deviceScaleFactor: SCALE });
  const cold = [];
  const warm = [];
  const anchorCold = [];
  const anchorWarm = [];
  let pngs = null;
  let checked = null;
  let anchorChecked = null;
  let graphs = [];
  const problems = [];
  try {
    for (let p = 0; p < PAGES; p++) {
      const opened = await openResult(browser, run);
      graphs = opened.graphs;
      await serveAnchor(opened.page, anchor.files);
      for (let i = 0; i <= WARM; i++) {
        const r = await oneBuild(opened.page);
        if (!checked) {
          checked = r;
          expectPdf("the report", r.head);
          pngs = await opened.page.evaluate(() => window.__bench.pngs);
          if (pngs.length !== graphs.length) throw new Error(`the capture made ${pngs.length} PNGs for ${graphs.length} graphs`);
        }
        if (i === 0) await opened.page.evaluate((p) => (window.__anchorPngs = p) && null, pngs);
        const a = await opened.page.evaluate(anchorBuild, { entry: anchor.entry, margin: MARGIN, width: CONTENT_W });
        if (!anchorChecked) {
          anchorChecked = a;
          expectPdf("the anchor", a.head);
        }
        (i === 0 ? cold : warm).push(r);
        (i === 0 ? anchorCold : anchorWarm).push(a);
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
  console.log(`Anchor: one A4 page by jsPDF alone, the same ${pngs.length} PNGs via addImage and a few lines: ${(anchorChecked.bytes / 1024).toFixed(0)} KiB`);
  console.log(`Headless chromium, window 1280x860 at pixel ratio ${SCALE}`);
  console.log(`\nFirst build of a page, loading the PDF writer (${cold.length} pages):`);
  console.log(line("build", cold.map((r) => r.build)));
  console.log(line("  of which chart capture", cold.map((r) => r.capture)));
  console.log(line("hand-off to the core", cold.map((r) => r.handOff)));
  console.log(line("anchor, bare jsPDF page", anchorCold.map((a) => a.total)));
  console.log(line("  of which loading jsPDF", anchorCold.map((a) => a.load)));
  console.log(`\nWarm builds (${warm.length}, ${WARM} per page):`);
  console.log(line("build", warm.map((r) => r.build)));
  console.log(line("  of which chart capture", warm.map((r) => r.capture)));
  console.log(line("hand-off to the core", warm.map((r) => r.handOff)));
  console.log(line("anchor, bare jsPDF page", anchorWarm.map((a) => a.total)));
  const ours = stats(warm.map((r) => r.build)).median;
  const bare = stats(anchorWarm.map((a) => a.total)).median;
  console.log(`  ours / anchor, warm medians: ${(ours / bare).toFixed(2)}x`);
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
