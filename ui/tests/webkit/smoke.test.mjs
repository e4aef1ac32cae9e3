import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { pollScript, servePage, startDriver } from "./webdriver.mjs";
import { ensureBuilt, watchFrameShown } from "../browser/harness.mjs";
import { interval, run, sample, snapshot } from "../fixtures.mjs";

// In WebKitGTK, the web view the window uses, under a C locale: the built page starts, styles
// and fonts apply, and the charts draw from the run store.
ensureBuilt();
let page;
let driver;
before(async () => {
  page = await servePage();
  driver = await startDriver();
});
after(async () => {
  await driver?.quit();
  await page?.close();
});

const waitFor = (condition) =>
  pollScript(condition, { onTimeout: `() => ({ root: document.getElementById("root").innerHTML.length })` });

describe("the built page in WebKitGTK", () => {
  it("starts without the bridge: frame, tokens and fonts", async () => {
    page.setConfig(null);
    await driver.open(page.url);
    const v = await driver.run(
      waitFor(`() => document.querySelectorAll(".nav-item").length === 6 && document.fonts.status === "loaded" && ({
        h1: document.querySelector("h1").textContent,
        primary: getComputedStyle(document.documentElement).getPropertyValue("--primary").trim(),
        fonts: [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family),
        locked: document.querySelectorAll(".nav-locked").length,
      })`),
    );
    assert.equal(v.timeout, undefined, "the page rendered");
    assert.equal(v.h1, "How is your connection?");
    assert.equal(v.primary, "#1d4fd7");
    assert.equal(v.locked, 3);
    assert.ok(v.fonts.includes("Inter Variable"));
  });

  it("shows the served frame once its faces are in and before the bundle, however late its style sheet", async () => {
    page.setConfig(null);
    page.setWatch(watchFrameShown);
    try {
      for (const slow of [null, /\.css$/]) {
        page.setSlow(slow);
        await driver.open(page.url);
        const v = await driver.run(waitFor(`() => window.__shown`));
        assert.deepEqual(v, { face: "loaded", bundle: false }, `style sheet ${slow ? "late" : "on time"}`);
      }
    } finally {
      page.setWatch(null);
      page.setSlow(null);
    }
  });

  it("draws the run charts live through the shell's page script", async () => {
    page.setConfig({ activeRun: run(), snapshot: snapshot([1, 2].map((t) => sample(t, "download", 80))) });
    await driver.open(page.url);
    const first = await driver.run(
      waitFor(`() => /Avg 80 Mbps/.test(document.querySelector('[data-chart="throughput"] .chart-legend')?.textContent ?? "") && "ok"`),
    );
    assert.equal(first, "ok");
    const events = [3, 4].map((t) => interval(t, sample(t, "download", 120)));
    const v = await driver.run(`
      for (const e of ${JSON.stringify(events)}) window.__fake.send("run", e);
      ${waitFor(`() => /Avg 100 Mbps/.test(document.querySelector('[data-chart="throughput"] .chart-legend')?.textContent ?? "") && (() => {
        const c = document.querySelector('[data-chart="throughput"] canvas');
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0) n++;
        return { painted: n, listening: !!window.__fake.listening["lifecycle:quit-requested"] };
      })()`)}`);
    assert.equal(v.timeout, undefined);
    assert.ok(v.painted > 1000, "the chart is painted");
    assert.equal(v.listening, true);
  });
});
