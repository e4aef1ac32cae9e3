// The screens as a person sees them in a 1600×1000 window, with a line of about 13 Gbit/s.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { ensureBuilt, ensureMountBuilt, MOUNT_DIST, openPage, useBrowser } from "./harness.mjs";
import { config as testConfig, sample } from "./fixtures.mjs";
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
