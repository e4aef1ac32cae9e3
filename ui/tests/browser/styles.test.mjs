import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { ensureBuilt, openPage, useBrowser } from "./harness.mjs";

ensureBuilt();
const browser = useBrowser();

// Drops plain elements with the shared classes into the page to read the style sheet's rules.
const probe = (page, html) =>
  page.evaluate((h) => {
    const box = document.createElement("div");
    box.id = "probe";
    box.innerHTML = h;
    document.querySelector(".content").prepend(box);
  }, html);

describe("style sheet and fonts", () => {
  it("loads a Greek subset only once Greek text is shown; display text keeps its family list", async () => {
    const { page, context, assets } = await openPage(browser());
    await page.evaluate(() => document.fonts.ready);
    assert.ok(!assets.some((a) => a.includes("greek")));
    await probe(page, '<p>Ταχύτητα</p><h1 class="screen-probe" style="font-family: var(--font-display)">Ταχύτητα</h1>');
    await page.waitForFunction(() => document.fonts.ready.then(() => true));
    await page.waitForFunction(() => [...document.fonts].some((f) => f.family.includes("Inter") && f.status === "loaded" && f.unicodeRange.includes("370")));
    const display = await page.$eval(".screen-probe", (e) => getComputedStyle(e).fontFamily);
    await context.close();
    assert.ok(assets.some((a) => /inter-greek-wght/.test(a)));
    assert.ok(!assets.some((a) => /space-grotesk-greek/.test(a)));
    assert.match(display, /^"Space Grotesk Variable", "Space Grotesk", system-ui, sans-serif$/);
  });

  it("controls are at least 44px high, the help button 24px", async () => {
    const { page, context } = await openPage(browser());
    await probe(page, '<button class="btn">A</button><button class="btn-link">B</button><input class="input"><button class="infotip-button">i</button>');
    const heights = await page.evaluate(() => ({
      nav: [...document.querySelectorAll(".nav-item")].map((e) => e.getBoundingClientRect().height),
      title: [...document.querySelectorAll(".titlebar-btn")].map((e) => e.getBoundingClientRect().height),
      probe: [...document.querySelectorAll("#probe > *")].map((e) => e.getBoundingClientRect().height),
    }));
    await context.close();
    for (const h of [...heights.nav, ...heights.title, ...heights.probe.slice(0, 3)]) assert.ok(h >= 44, `height ${h}`);
    assert.equal(heights.probe[3], 24);
  });

  it("narrow windows wrap figures, steps and options; reduced motion stops the pulse", async () => {
    const { page, context } = await openPage(browser(), {}, { width: 1280, height: 800 });
    await probe(
      page,
      '<div class="metrics"><div>a</div><div>b</div><div>c</div><div>d</div></div>' +
        '<div class="quick-options"><div class="location">l</div><div>d</div><div>p</div></div>' +
        '<div class="steps"><div class="step is-current"><span class="step-mark"></span>x</div></div>' +
        '<div class="progress-track"><div class="progress-fill"></div></div>',
    );
    const columns = () =>
      page.evaluate(() => ({
        metrics: getComputedStyle(document.querySelector(".metrics")).gridTemplateColumns.split(" ").length,
        quick: getComputedStyle(document.querySelector(".quick-options")).gridTemplateColumns.split(" ").length,
        metricsFlow: getComputedStyle(document.querySelector(".metrics")).gridAutoFlow,
      }));
    const motion = () =>
      page.evaluate(() => ({
        pulse: getComputedStyle(document.querySelector(".step-mark"), "::before").animationName,
        ease: getComputedStyle(document.querySelector(".progress-fill")).transitionDuration,
      }));
    const wide = await columns();
    await page.setViewportSize({ width: 1000, height: 800 });
    const mid = await columns();
    await page.setViewportSize({ width: 800, height: 800 });
    const narrow = await columns();
    await page.setViewportSize({ width: 540, height: 800 });
    const tiny = await columns();
    const moving = await motion();
    await page.emulateMedia({ reducedMotion: "reduce" });
    const still = await motion();
    await context.close();
    assert.equal(wide.metricsFlow, "column");
    assert.equal(wide.quick, 3);
    assert.equal(mid.metrics, 2);
    assert.equal(mid.quick, 3);
    assert.equal(narrow.quick, 2);
    assert.equal(tiny.quick, 1);
    assert.equal(moving.pulse, "step-pulse");
    assert.equal(moving.ease, "0.3s");
    assert.equal(still.pulse, "none");
    assert.equal(still.ease, "0s");
  });
});
