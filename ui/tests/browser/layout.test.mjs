// The screens as a person sees them in a 1600×1000 window, with a line of about 13 Gbit/s.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import { ensureBuilt, ensureMountBuilt, MOUNT_DIST, openPage, useBrowser } from "./harness.mjs";
import { config as testConfig, sample } from "../fixtures.mjs";
import { fullRun, runs, storedRun } from "./historyFixtures.mjs";
import { metrics, serverList, startedSnapshot } from "./quickFixtures.mjs";

ensureBuilt();
ensureMountBuilt();
const browser = useBrowser();
const WINDOW = { width: 1600, height: 1000 };

/** Thirty seconds each way at about `mbps`, then a stability step. */
function fastSamples(mbps, { stability = true, extra = {} } = {}) {
  const out = [];
  for (let t = 1; t <= 30; t++) out.push(sample(t, "download", mbps + (t % 5) * 0.01 * mbps, extra));
  for (let t = 1; t <= 30; t++) out.push(sample(t, "upload", mbps * 0.99 + (t % 3) * 0.01 * mbps, extra));
  if (stability)
    for (let t = 1; t <= 5; t++)
      out.push({ ...sample(t, "upload", 1), legKind: "udpStability", jitterMs: 0.02 * t, lostPercent: 0 });
  return out;
}

function fastMetrics(mbps) {
  const dl = Math.round(mbps * 1.02 * 10) / 10;
  const ul = Math.round(mbps * 1.0 * 10) / 10;
  return {
    ...metrics,
    downloadMbps: dl,
    uploadMbps: ul,
    summary: { ...metrics.summary, download: { senderMbps: dl + 30, receiverMbps: dl }, upload: { senderMbps: ul + 40, receiverMbps: ul } },
  };
}

const stabilityLeg = { index: 3, total: 4, kind: "udpStability", commandLine: [], seconds: 5 };

/** A Quick Test in its stability step, after download and upload at `mbps`. */
export function liveQuick(mbps) {
  const samples = fastSamples(mbps, { stability: false });
  return { ...startedSnapshot({ state: "running" }), samples, lastSeq: samples.length, leg: stabilityLeg };
}

/** A Quick Test that has just finished at `mbps`. */
export function doneQuick(mbps) {
  const samples = fastSamples(mbps);
  const run = { state: "completed", metrics: fastMetrics(mbps), verdict: "good", finishedAt: new Date().toISOString() };
  return { ...startedSnapshot(run), samples, lastSeq: samples.length };
}

/** A stored Advanced run with every graph, a long route, a log and a command line. */
function storedAdvanced(id, mbps) {
  const samples = fastSamples(mbps, { stability: false, extra: { retransmits: 4, rttUs: 15000, sndCwnd: 3_000_000 } });
  samples.push(...fastSamples(mbps).slice(-5).map((s) => ({ ...s, legKind: "custom", leg: "download" })));
  return {
    ...fullRun(id, { hopCount: 14 }),
    config: testConfig("advanced", 30),
    samples,
    metrics: fastMetrics(mbps),
    commandLine: ["traffic-engine", "-c", "fra1.example.net", "-p", "5201", "--json-stream", "--bidir"],
    log: Array.from({ length: 30 }, (_, i) => `line ${i + 1} of the engine's log`),
  };
}

const quickResult = (mbps) => {
  const done = doneQuick(mbps);
  return { serverList, activeRun: done.run, snapshot: done };
};

async function openHistoryRun(run) {
  const opened = await openPage(browser(), { history: [storedRun(0, { id: run.id })], stored: { [run.id]: run } }, WINDOW);
  await opened.page.click('[data-route="history"]');
  await opened.page.getByRole("button", { name: /^View result:/ }).click();
  await opened.page.locator('[data-result="full"]').waitFor();
  return opened;
}

// Each screen the window can show, reached as a person reaches it.
const SCREENS = {
  "Quick Test": async () => {
    const o = await openPage(browser(), { serverList }, WINDOW);
    await o.page.getByRole("heading", { name: "How is your connection?" }).waitFor();
    return o;
  },
  "Quick Test with the location list open": async () => {
    const o = await openPage(browser(), { serverList }, WINDOW);
    await o.page.getByRole("button", { name: /Test location/ }).click();
    await o.page.waitForSelector('[role="option"]');
    return o;
  },
  "the live screen": async () => {
    const live = liveQuick(13000);
    const o = await openPage(browser(), { serverList, activeRun: live.run, snapshot: live }, WINDOW);
    await o.page.waitForSelector('[data-chart="throughput"] canvas');
    return o;
  },
  "a Quick Test's result": async () => {
    const o = await openPage(browser(), quickResult(13000), WINDOW);
    await o.page.waitForSelector('[data-phase="done"] [data-chart="stability"] canvas');
    return o;
  },
  History: async () => {
    const o = await openPage(browser(), { history: runs(120) }, WINDOW);
    await o.page.click('[data-route="history"]');
    await o.page.waitForSelector("tbody tr");
    return o;
  },
  "a stored Quick Test": () => openHistoryRun(fullRun("run-000", { hopCount: 40, reached: false })),
  "a stored Advanced Test": () => openHistoryRun(storedAdvanced("run-000", 13000)),
  Account: async () => {
    const o = await openPage(browser(), {}, WINDOW);
    await o.page.click(".nav-account");
    await o.page.getByRole("heading", { name: "Account" }).waitFor();
    return o;
  },
  "Custom Server": () => openPage(browser(), { serverList }, WINDOW, { dist: MOUNT_DIST, hash: "#custom", ready: ".custom" }),
  "Advanced Test": () => openPage(browser(), { serverList }, WINDOW, { dist: MOUNT_DIST, hash: "#advanced", ready: ".advanced" }),
};

/** Scrolls the screen to its end with the mouse wheel, then brings its last element into view. */
async function scrollToEnd(page) {
  const main = await page.locator("main").boundingBox();
  await page.mouse.move(main.x + main.width / 2, main.y + main.height / 2);
  await page.mouse.wheel(0, 50_000);
  await page.waitForFunction(() => {
    const m = document.querySelector("main");
    return m.scrollTop + m.clientHeight >= m.scrollHeight - 1;
  });
  await page.evaluate(() => document.querySelector("main").lastElementChild?.scrollIntoView({ block: "end" }));
}

describe("the window at 1600×1000", () => {
  it("keeps its frame in place at the end of every screen's scroll: only the screen scrolls", async () => {
    for (const [name, open] of Object.entries(SCREENS)) {
      const { page, context, problems } = await open();
      await scrollToEnd(page);
      const v = await page.evaluate(() => {
        const doc = document.scrollingElement;
        const bar = document.querySelector(".titlebar");
        return {
          overflow: [doc.scrollWidth - innerWidth, doc.scrollHeight - innerHeight],
          scrolled: [doc.scrollLeft, doc.scrollTop],
          frameTop: (bar ?? document.querySelector("main")).getBoundingClientRect().top,
          sidebarTop: document.querySelector(".sidebar")?.getBoundingClientRect().top ?? null,
        };
      });
      await context.close();
      assert.deepEqual(v.overflow, [0, 0], `${name}: the document has nothing to scroll`);
      assert.deepEqual(v.scrolled, [0, 0], `${name}: the document stays at its start`);
      assert.equal(v.frameTop, 0, `${name}: the frame stays at the top`);
      if (v.sidebarTop !== null) assert.equal(v.sidebarTop, 44, `${name}: the sidebar stays under the title bar`);
      assert.deepEqual(problems.filter((p) => !/trace_route/.test(p)), [], name);
    }
  });
});

// Ink (alpha above 0) in the three leftmost pixel columns of each canvas: a cut label reaches them.
const EDGE_INK = (canvases) =>
  canvases.map((c) => {
    const d = c.getContext("2d").getImageData(0, 0, 3, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
    return n;
  });

/** The alpha masks of a PDF's images (pixel maps written by pdfimages), each as its ink at the left edge. */
function pdfImageEdges(bytes, dir) {
  const file = join(dir, "report.pdf");
  writeFileSync(file, Buffer.from(bytes));
  execFileSync("pdfimages", [file, join(dir, "img")]);
  const list = execFileSync("pdfimages", ["-list", file], { encoding: "utf8" }).trim().split("\n").slice(2);
  const masks = list.map((l) => l.trim().split(/\s+/)).filter((c) => c[2] === "smask").map((c) => Number(c[1]));
  return masks.map((n) => {
    const [name] = readdirSync(dir).filter((f) => f.startsWith(`img-${String(n).padStart(3, "0")}.`));
    const map = readFileSync(join(dir, name));
    const head = /^P([56])\s+(\d+)\s+(\d+)\s+255\s/.exec(map.subarray(0, 40).toString("latin1"));
    const [channels, width, height] = [head[1] === "5" ? 1 : 3, Number(head[2]), Number(head[3])];
    const pixels = map.subarray(head[0].length);
    let ink = 0;
    for (let y = 0; y < height; y++) for (let x = 0; x < 3; x++) if (pixels[(y * width + x) * channels] > 0) ink++;
    return ink;
  });
}

describe("chart axes", () => {
  it("make room for their widest label at 12 and 100 Gbit/s: live, in the result and in its report", async () => {
    const scratch = mkdtempSync(join(tmpdir(), "vantrel-axes-"));
    try {
      for (const mbps of [12_000, 100_000]) {
        const live = liveQuick(mbps);
        const l = await openPage(browser(), { serverList, activeRun: live.run, snapshot: live }, WINDOW);
        await l.page.waitForSelector('[data-chart="throughput"] canvas');
        const liveEdges = await l.page.$$eval("canvas", EDGE_INK);
        await l.context.close();
        assert.deepEqual(liveEdges, [0, 0], `live at ${mbps} Mbps`);

        const r = await openHistoryRun(storedAdvanced("run-000", mbps));
        await r.page.waitForSelector('[data-chart="rtt"] canvas');
        const resultEdges = await r.page.$$eval(".result canvas", EDGE_INK);
        await r.page.getByRole("button", { name: "Export PDF" }).click();
        await r.page.waitForFunction(() => window.__fake.savedReport);
        const pdf = await r.page.evaluate(() => window.__fake.savedReport.pdf);
        const reportEdges = pdfImageEdges(pdf, scratch);
        await r.context.close();
        assert.deepEqual(resultEdges, [0, 0, 0, 0], `result at ${mbps} Mbps`);
        assert.deepEqual(reportEdges, [0, 0, 0, 0], `report at ${mbps} Mbps`);
      }
    } finally {
      rmSync(scratch, { recursive: true, force: true });
    }
  });
});

// In the page: where a word of an element's text stands, and how many lines a text takes.
function installReading() {
  window.__topOf = (el, word) => {
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const at = n.data.indexOf(word);
      if (at < 0) continue;
      const r = document.createRange();
      r.setStart(n, at);
      r.setEnd(n, at + word.length);
      return Math.round(r.getClientRects()[0].top);
    }
    throw new Error(`no "${word}" in ${el.textContent}`);
  };
  // Lines of text, each counted once: a line's text may lie in several inline boxes of one height.
  window.__lines = (el) => {
    const bottoms = new Set();
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (n.parentElement.closest(".sr-only")) continue;
      const r = document.createRange();
      r.selectNodeContents(n);
      for (const x of r.getClientRects()) if (x.width > 0) bottoms.add(Math.round(x.top + x.height / 2));
    }
    return bottoms.size;
  };
}

describe("the result and the live screen at 1600×1000", () => {
  it("keep each figure with its word and unit, and the detailed figures in aligned rows", async () => {
    const udpOnly = [{ kind: "tcpDownload", reason: "notChosen" }, { kind: "tcpUpload", reason: "notChosen" }];
    for (const [jitterMs, packetLossPercent, skippedLegs] of [[1.23, 0.1], [12.34, 0.333], [0.02, 0], [123.4, 100, udpOnly]]) {
      const done = doneQuick(13_000);
      done.run.metrics = { ...done.run.metrics, jitterMs, packetLossPercent };
      if (skippedLegs) Object.assign(done.run, { skippedLegs, metrics: { ...done.run.metrics, downloadMbps: null, uploadMbps: null, summary: null } });
      const { page, context } = await openPage(browser(), { serverList, activeRun: done.run, snapshot: done }, WINDOW);
      await page.waitForSelector('[data-phase="done"] .advanced-summary');
      await page.evaluate(installReading);
      const v = await page.evaluate(() => {
        const card = document.querySelector('[data-figure="stability"] .metric-number');
        const [jitter, loss] = card.textContent.match(/[\d.—]+/g);
        const grid = [...document.querySelectorAll(".detail-grid .detail-group")];
        const firstRows = new Map();
        for (const g of grid) {
          const top = Math.round(g.getBoundingClientRect().top);
          firstRows.set(top, [...(firstRows.get(top) ?? []), Math.round(g.querySelector(".detail-row").getBoundingClientRect().top)]);
        }
        return {
          text: card.textContent,
          jitter: window.__topOf(card, "jitter") === window.__topOf(card, jitter),
          lost: window.__topOf(card, "lost") === window.__topOf(card, `${loss}%`),
          wrapped: [...document.querySelectorAll(".detail-grid dd")].filter((dd) => window.__lines(dd) > 1).map((dd) => dd.textContent),
          rows: [...firstRows.values()].filter((tops) => new Set(tops).size > 1),
        };
      });
      await context.close();
      assert.deepEqual({ jitter: v.jitter, lost: v.lost }, { jitter: true, lost: true }, v.text);
      assert.deepEqual(v.wrapped, [], "no value parts from its unit");
      assert.deepEqual(v.rows, [], "groups side by side start their rows at one height");
    }
  });

  it("the live readout's dash stands light, with its unit beside it", async () => {
    const live = liveQuick(13_000);
    const { page, context } = await openPage(browser(), { serverList, activeRun: live.run, snapshot: live }, WINDOW);
    await page.getByRole("heading", { name: "Checking stability" }).waitFor();
    const v = await page.evaluate(() => {
      const n = document.querySelector(".readout-number");
      const r = document.createRange();
      r.selectNodeContents(n);
      return {
        text: n.textContent,
        weight: Number(getComputedStyle(n).fontWeight),
        gap: document.querySelector(".readout-unit").getBoundingClientRect().left - r.getBoundingClientRect().right,
      };
    });
    await context.close();
    assert.equal(v.text, "—");
    assert.ok(v.weight <= 400, `weight ${v.weight}`);
    assert.ok(v.gap < 12, `the unit stands ${v.gap}px after the dash`);
  });

  it("places the route after the graphs, before the detailed figures and the actions; Technical details shows it opens", async () => {
    const { page, context } = await openHistoryRun(storedAdvanced("run-000", 940));
    const order = await page.evaluate(() =>
      ["result-graphs", "route-card", "advanced-summary", "result-actions", "result-technical"].map(
        (c) => document.querySelector(`.result .${c}`).getBoundingClientRect().top,
      ),
    );
    assert.deepEqual([...order].sort((a, b) => a - b), order);

    const summary = page.locator(".result-technical summary");
    await summary.scrollIntoViewIfNeeded();
    await page.mouse.move(0, 0);
    const shot = () => summary.screenshot({ animations: "disabled" });
    const folded = await shot();
    await summary.click();
    await page.mouse.move(0, 0);
    assert.equal(await page.$eval(".result-technical", (d) => d.open), true);
    const open = await shot();
    await summary.click();
    await page.mouse.move(0, 0);
    const foldedAgain = await shot();
    await context.close();
    assert.ok(!folded.equals(open), "the open box looks different from the folded one");
    assert.ok(folded.equals(foldedAgain), "folded again, it looks as before");
  });
});

describe("the location list", () => {
  it("is as wide as its longest location, so each location, its provider and its latency keep one line", async () => {
    const base = serverList.servers[0];
    const place = (id, city, country, sponsor) => ({ ...base, id, host: `${id}.example.net`, label: city, city, country, sponsor });
    const servers = [
      place("fra-1", "Frankfurt am Main", "DE", "Example Carrier Networks GmbH"),
      place("fra-2", "Frankfurt am Main", "DE", "Example Carrier Networks GmbH"),
      place("sao-1", "São José dos Campos", "BR", "Provedor de Exemplo Telecomunicações"),
      place("lon-1", "London", "GB", null),
    ];
    const list = {
      ...serverList,
      servers,
      groups: [
        { id: "loc:fra", label: "Frankfurt am Main, Germany", serverIds: ["fra-1", "fra-2"] },
        { id: "loc:sao", label: "São José dos Campos, Brazil", serverIds: ["sao-1"] },
        { id: "loc:lon", label: "London, United Kingdom", serverIds: ["lon-1"] },
      ],
    };
    const { page, context } = await openPage(browser(), { serverList: list, probes: [["fra-1", 23.4], ["sao-1", 212.2], ["lon-1", 9]] }, WINDOW);
    await page.getByRole("button", { name: /Test location/ }).click();
    await page.waitForFunction(() => /212 ms/.test(document.querySelector('[role="listbox"]')?.textContent ?? ""));
    await page.evaluate(installReading);
    const v = await page.evaluate(() => ({
      rows: [...document.querySelectorAll('[role="option"]')].map((o) => {
        const parts = [...o.children].filter((c) => !c.classList.contains("sr-only") && c.textContent);
        return [parts.map((c) => c.textContent).join(" "), window.__lines(o), parts.length];
      }),
      popup: document.querySelector(".location-popup").getBoundingClientRect().toJSON(),
      button: document.querySelector(".location-button").getBoundingClientRect().toJSON(),
    }));
    await context.close();
    assert.equal(v.rows.length, 4);
    for (const [row, lines, parts] of v.rows) assert.equal(lines, 1, `${row}: ${parts} parts on ${lines} lines`);
    assert.ok(v.popup.width >= v.button.width, "never narrower than its button");
    assert.ok(v.popup.right <= WINDOW.width - 16, `inside the window: ${v.popup.right}`);
  });
});
