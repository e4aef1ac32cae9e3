import assert from "node:assert/strict";
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import { ensureBuilt, openPage, useBrowser, watchFrameShown } from "./harness.mjs";
import { config, interval, sample, snapshot, run } from "../fixtures.mjs";

ensureBuilt();
const browser = useBrowser();

const navLabels = (page) =>
  page.$$eval(".sidebar .nav-item", (els) => els.map((e) => e.textContent.trim()));

describe("the built page", () => {
  it("loads with no console error, only its own files, fonts from /assets/", async () => {
    const { page, problems, outside, assets, context } = await openPage(browser());
    await page.evaluate(() => document.fonts.ready);
    const title = await page.title();
    const loadedFonts = await page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family),
    );
    const scripts = await page.$$eval("script", (els) => els.map((e) => ({ src: e.src, inline: e.textContent.trim() })));
    const tokens = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--primary").trim());
    await context.close();
    assert.equal(title, "Sorvik - Orbelen Bandwidth Generator");
    assert.deepEqual(problems, []);
    assert.deepEqual(outside, []);
    assert.ok(scripts.every((s) => s.src && !s.inline), "no inline script");
    assert.ok(assets.some((a) => /^\/assets\/inter-latin-wght.*\.woff2$/.test(a)), "Inter latin loaded from /assets/");
    assert.ok(loadedFonts.some((f) => /Inter Variable/.test(f)));
    assert.ok(!assets.some((a) => /cyrillic|greek/.test(a)), "other subsets load only when needed");
    assert.equal(tokens, "#1d4fd7");
  });

  it("serves the first frame in index.html and the bundle takes that markup over in place", async () => {
    const served = readFileSync(join(import.meta.dirname, "../../dist/index.html"), "utf8");
    for (const text of ['class="titlebar"', 'aria-label="Close window"', ">Quick Test</span>", ">History</span>", ">How is your connection?</h1>"])
      assert.ok(served.includes(text), `index.html holds ${text}`);
    assert.ok(!/<div id="root">\s*<script/.test(served));
    // Keeps the served elements before any script of the page runs, and notes any removed later.
    const keep = () => {
      window.__served = null;
      window.__removed = 0;
      document.addEventListener("readystatechange", () => {
        if (document.readyState !== "interactive") return;
        window.__served = [...document.querySelectorAll("#root *")];
        new MutationObserver((records) => {
          for (const r of records) window.__removed += [...r.removedNodes].filter((n) => n.nodeType === 1).length;
        }).observe(document.getElementById("root"), { childList: true, subtree: true });
      });
    };
    const { page, context, problems } = await openPage(browser(), {}, undefined, keep);
    const v = await page.evaluate(() => ({
      served: window.__served.length,
      // The screen may add elements once its data arrives; none that was served is replaced.
      same: window.__served.every((e) => document.getElementById("root").contains(e)),
      removed: window.__removed,
    }));
    await page.click('[data-route="history"]');
    const heading = await page.$eval(".content h1", (e) => e.textContent);
    await context.close();
    assert.ok(v.served > 20, "the served frame has its elements");
    assert.deepEqual({ same: v.same, removed: v.removed }, { same: true, removed: 0 });
    assert.equal(heading, "History");
    assert.deepEqual(problems, []);
  });

  it("draws the served frame from its own sheet exactly as from the whole sheet it names", async () => {
    // Hidden, the frame is not laid out: every computed value comes from the cascade alone.
    const styles = async (html) => {
      const { page, context } = await openPage(browser(), {}, undefined, { scripts: false, html });
      const v = await page.evaluate(() => ({
        sheets: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => new URL(l.href).pathname),
        styles: [...document.querySelectorAll("#root, #root *")].flatMap((e) =>
          [null, "::before", "::after"].map((pseudo) => {
            const s = getComputedStyle(e, pseudo);
            return [...s].map((k) => `${k}:${s.getPropertyValue(k)}`).join(";");
          }),
        ),
      }));
      await context.close();
      return v;
    };
    const first = await styles();
    const whole = await styles((html) => html.replace(/href="[^"]*" data-whole-sheet="([^"]*)"/, 'href="$1"'));
    assert.match(first.sheets.join(), /^\/assets\/first-frame-[\w-]+\.css$/);
    assert.match(whole.sheets.join(), /^\/assets\/style-[\w-]+\.css$/);
    assert.ok(first.styles.length > 300, "the frame's elements are compared");
    const differ = first.styles.findIndex((s, i) => s !== whole.styles[i]);
    assert.equal(differ, -1, `element ${differ} is drawn otherwise`);
  });

  const shownFrame = async (site) => {
    const { page, context, problems } = await openPage(browser(), {}, undefined, site);
    await page.waitForFunction(() => window.__shown && document.querySelector(".content h1"));
    const v = await page.evaluate(() => ({ servedHidden: window.__servedHidden, ...window.__shown }));
    await page.click('[data-route="history"]');
    v.heading = await page.$eval(".content h1", (e) => e.textContent);
    await context.close();
    return { v, problems };
  };

  it("shows the served frame once its faces are in, before the bundle is asked for, however late its style sheet", async () => {
    for (const slow of [undefined, /\.css$/]) {
      const { v, problems } = await shownFrame({ before: watchFrameShown, slow });
      assert.deepEqual(v, { servedHidden: true, face: "loaded", bundle: false, heading: "History" }, `style sheet ${slow ? "late" : "on time"}`);
      assert.deepEqual(problems, []);
    }
  });

  it("shows the served frame and runs the bundle when its faces cannot be had", async () => {
    const served = mkdtempSync(join(tmpdir(), "no-faces-"));
    try {
      cpSync(join(import.meta.dirname, "../../dist"), served, { recursive: true });
      for (const f of readdirSync(join(served, "assets"))) if (f.endsWith(".woff2")) rmSync(join(served, "assets", f));
      const { v } = await shownFrame({ before: watchFrameShown, dist: served });
      assert.deepEqual(v, { servedHidden: true, face: "error", bundle: false, heading: "History" });
    } finally {
      rmSync(served, { recursive: true, force: true });
    }
  });

  it("shows five destinations, the locked ones with a lock and Coming soon", async () => {
    const { page, context, problems } = await openPage(browser());
    const labels = await navLabels(page);
    const locked = await page.$$eval(".nav-locked", (els) =>
      els.map((e) => ({ route: e.dataset.route, title: e.title, disabled: e.getAttribute("aria-disabled"), lock: !!e.querySelector(".nav-soon svg") })),
    );
    await context.close();
    assert.deepEqual(labels, [
      "Quick Test",
      "Custom ServerComing soon",
      "Advanced TestComing soon",
      "Host a ServerComing soon",
      "History",
      "Account",
    ]);
    assert.deepEqual(locked, [
      { route: "custom-server", title: "Custom Server is coming soon", disabled: "true", lock: true },
      { route: "advanced-test", title: "Advanced Test is coming soon", disabled: "true", lock: true },
      { route: "host-server", title: "Host a Server is coming soon", disabled: "true", lock: true },
    ]);
    assert.deepEqual(problems, []);
  });

  it("navigates to open destinations only, and View Current Test returns to Quick Test", async () => {
    const { page, context } = await openPage(browser());
    const current = () => page.$eval('.nav-item[aria-current="page"]', (e) => e.dataset.route ?? "account");
    const heading = () => page.$eval(".content h1", (e) => e.textContent);
    assert.equal(await current(), "quick-test");
    await page.click('[data-route="history"]');
    assert.equal(await heading(), "History");
    await page.click('[data-route="advanced-test"]', { force: true });
    assert.equal(await current(), "history");
    assert.equal(await heading(), "History");
    await page.click(".nav-account");
    assert.equal(await heading(), "Account");
    await page.waitForFunction(() => window.__fake.listening["lifecycle:view-current-test"]);
    await page.evaluate(() => window.__fake.emit("lifecycle:view-current-test"));
    await page.waitForSelector('[data-screen="quick-test"]');
    await context.close();
  });

  it("names the signed-in person, also after the sign-in expired", async () => {
    for (const state of ["signedIn", "expired"]) {
      const account = {
        available: true, state, email: "ada@example.org", name: "Ada", syncConsent: true, shareCustomHosts: false,
        sync: "idle", pending: 0, earlierRuns: 0, notice: null, mfaPending: false, signUpPending: null,
      };
      const { page, context, problems } = await openPage(browser(), { account });
      await page.waitForSelector('.nav-account[aria-label="Account: Ada, ada@example.org"]');
      assert.equal(await page.$eval(".nav-account .nav-email", (e) => e.textContent), "ada@example.org");
      await context.close();
      assert.deepEqual(problems, []);
    }
  });

  it("title bar: maximize state follows the window, close hides it", async () => {
    const { page, context } = await openPage(browser(), { maximized: true });
    await page.waitForSelector('[aria-label="Restore window"]');
    await page.click('[aria-label="Restore window"]');
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.waitForSelector('[aria-label="Maximize window"]');
    await page.click('[aria-label="Close window"]');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "hide_window"));
    const calls = await page.evaluate(() => window.__fake.calls.map((c) => c.cmd));
    assert.ok(calls.includes("plugin:window|toggle_maximize"));
    // a press on the title bar's drag area moves the window, a double-click maximizes it
    await page.mouse.click(400, 20);
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "plugin:window|start_dragging"));
    await page.mouse.dblclick(400, 20);
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "plugin:window|internal_toggle_maximize"));
    // the window's size changes with it, and the shell reports the resize
    await page.evaluate(() => window.__fake.emit("window:resize"));
    await page.waitForSelector('[aria-label="Restore window"]');
    await context.close();
  });

  it("asks before quitting and reports that the question is shown", async () => {
    const { page, context } = await openPage(browser());
    await page.waitForFunction(() => window.__fake.listening["lifecycle:quit-requested"]);
    await page.evaluate(() => window.__fake.emit("lifecycle:quit-requested"));
    await page.waitForSelector('[role="alertdialog"]');
    assert.equal(await page.$eval('[role="alertdialog"] h2', (e) => e.textContent), "A test is running");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Keep the test running");
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "quit_prompt_shown"));
    // focus stays inside the dialog
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Keep the test running");
    await page.keyboard.press("Escape");
    assert.equal(await page.$('[role="alertdialog"]'), null);
    await context.close();
  });

  it("a second request reports again; the texts follow the run's end; Quit confirms", async () => {
    const { page, context } = await openPage(browser(), { activeRun: run(), snapshot: snapshot([]) });
    await page.waitForSelector('[data-phase="live"]');
    await page.waitForFunction(() => window.__fake.listening["lifecycle:quit-requested"]);
    await page.evaluate(() => {
      window.__fake.emit("lifecycle:quit-requested");
    });
    await page.waitForSelector('[role="alertdialog"]');
    await page.evaluate(() => window.__fake.emit("lifecycle:quit-requested"));
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "quit_prompt_shown").length === 2);
    await page.evaluate(() =>
      window.__fake.send("run", { failed: { run_id: "run-1", failure: "serverBusy" } }),
    );
    await page.waitForFunction(() => document.querySelector('[role="alertdialog"] h2')?.textContent === "The test has finished");
    await page.getByRole("button", { name: "Quit", exact: true }).click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "confirm_quit"));
    assert.ok(await page.$('[role="alertdialog"]'), "stays open until the process ends");
    await context.close();
  });
});

describe("run store and live charts", () => {
  it("picks up the run in flight, applies events after the snapshot and draws live", async () => {
    const first = [1, 2, 3].map((t) => sample(t, "download", 90));
    const { page, context, problems } = await openPage(browser(), {
      activeRun: run(),
      snapshot: snapshot(first),
    });
    await page.waitForSelector('[data-chart="throughput"] canvas');
    const legend = () => page.$eval('[data-chart="throughput"] .chart-legend', (e) => e.textContent);
    await page.waitForFunction(() => document.querySelector('[data-chart="throughput"] .chart-legend')?.textContent.includes("Avg 90 Mbps"));
    const downloadPixels = () =>
      page.$eval('[data-chart="throughput"] canvas', (c) => {
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] === 0x25 && d[i + 1] === 0x63 && d[i + 2] === 0xeb) n++;
        return n;
      });
    const before = await downloadPixels();
    assert.ok(before > 0, "the download line is drawn");

    // an interval already in the snapshot, then new ones
    await page.evaluate(
      ([dup, ...more]) => {
        window.__fake.send("run", dup);
        for (const m of more) window.__fake.send("run", m);
      },
      [interval(3, sample(3, "download", 500)), ...[4, 5, 6, 7, 8].map((t) => interval(t, sample(t, "download", 122)))],
    );
    await page.waitForFunction(() => document.querySelector('[data-chart="throughput"] .chart-legend')?.textContent.includes("Avg 110 Mbps"));
    const label = await page.$eval('[data-chart="throughput"] canvas', (c) => c.getAttribute("aria-label"));
    assert.equal(label, "Chart of download and upload speed over time");
    assert.match(await legend(), /Upload$|Upload(?!\s*\()/);

    await page.evaluate(() =>
      window.__fake.send("run", {
        completed: {
          run_id: "run-1",
          metrics: { downloadMbps: 108, uploadMbps: null, rttMs: 10, jitterMs: null, packetLossPercent: null, retransmits: null, bytesTransferred: 1, elapsedSeconds: 8 },
          verdict: "good",
        },
      }),
    );
    await page.waitForSelector('[data-phase="done"]');
    await context.close();
    assert.deepEqual(problems, []);
  });

  it("keeps up with an hour at one interval a second with four streams each way", async () => {
    const { page, context, problems } = await openPage(browser(), {
      activeRun: run({ config: config({ mode: "advanced" }) }),
      snapshot: snapshot([], { config: config({ mode: "advanced", direction: "bidirectional", streams: 4 }) }),
    });
    await page.waitForSelector('[data-chart="throughput"] canvas');
    await page.evaluate(async () => {
      const streams = (mbps) => [1, 2, 3, 4].map((id) => ({ id, bitsPerSecond: (mbps / 4) * 1e6, retransmits: 1, rttUs: 12000, sndCwnd: 300000 }));
      let seq = 0;
      for (let t = 1; t <= 3600; t++) {
        for (const leg of ["download", "upload"]) {
          seq++;
          const mbps = leg === "download" ? 400 + (t % 7) : 100 + (t % 5);
          window.__fake.send("run", {
            interval: {
              run_id: "run-1",
              seq,
              sample: {
                startSeconds: t - 1, endSeconds: t, bitsPerSecond: mbps * 1e6, bytes: 1, retransmits: leg === "upload" ? 3 : null,
                sndCwnd: leg === "upload" ? 1200000 : null, rttUs: leg === "upload" ? 15000 : null, jitterMs: null, lostPercent: null,
                leg, legKind: "custom", omitted: false, streams: streams(mbps),
              },
            },
          });
        }
        // let the page paint now and then, as a live run would
        if (t % 300 === 0) await new Promise((r) => requestAnimationFrame(() => r()));
      }
    });
    await page.waitForFunction(() =>
      document.querySelector('[data-chart="throughput"] canvas')?.getAttribute("aria-label")?.includes("each of 8 streams"),
    );
    await page.waitForFunction(() => /Avg 403 Mbps/.test(document.querySelector('[data-chart="throughput"] .chart-legend')?.textContent ?? ""));
    await page.waitForSelector('[data-chart="retransmits"] canvas');
    await page.waitForSelector('[data-chart="rtt"] canvas');
    const rttLegend = await page.$eval('[data-chart="rtt"] .chart-legend', (e) => e.textContent);
    await context.close();
    assert.match(rttLegend, /Send window \(max 1\.1 MB\)/);
    assert.deepEqual(problems, []);
  });
});
