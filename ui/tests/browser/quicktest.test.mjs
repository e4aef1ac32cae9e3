import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { ensureBuilt, openPage, useBrowser } from "./harness.mjs";
import { interval, sample } from "../fixtures.mjs";
import { metrics, serverList, startedSnapshot } from "./quickFixtures.mjs";

ensureBuilt();
const browser = useBrowser();

const send = (page, ...events) => page.evaluate((es) => es.forEach((e) => window.__fake.send("run", e)), events);
const text = (page) => page.evaluate(() => document.body.innerText);
const leg = (index, kind, seconds = 30) => ({ legStarted: { run_id: "run-1", leg: { index, total: 4, kind, commandLine: [], seconds } } });

describe("Quick Test", () => {
  it("chooses a location by search, starts, follows the run live and lands on its rated result", async () => {
    const { page, context, problems } = await openPage(browser(), {
      serverList,
      probes: [["fra-1", 23.4], ["dxb-1", 61.6]],
      snapshot: startedSnapshot(),
    });
    await page.getByRole("heading", { name: "How is your connection?" }).waitFor();
    assert.match(await text(page), /One click checks download, upload, latency and stability in about 75 seconds\./);
    const start = page.getByRole("button", { name: "Start Test" });
    await page.waitForFunction(() => !document.querySelector(".btn.start").disabled);

    // the list opens with Automatic and the core's locations, and asks for latencies
    await page.getByRole("button", { name: /Test location/ }).click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "probe_servers"));
    await page.waitForFunction(() => document.querySelectorAll('[role="option"]').length === 4);
    await page.waitForFunction(() => /23 ms/.test(document.querySelector('[role="listbox"]').textContent));
    const options = await page.$$eval('[role="option"]', (els) =>
      els.map((e) => [...e.children].filter((c) => !c.classList.contains("sr-only")).map((c) => c.textContent).join(" ").trim()),
    );
    assert.deepEqual(options, ["Automatic (best available) Auto", "Frankfurt, DE Acme · 2 servers 23 ms", "Dubai, AE 62 ms", "Zürich, CH"]);
    const desc = await page.$eval('[role="option"]:nth-child(3)', (e) => document.getElementById(e.getAttribute("aria-describedby")).textContent);
    assert.equal(desc, "Test server in Dubai, AE, ports 5201–5209");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Search locations");

    // a country's English name finds a location whose servers carry only its code; Enter chooses it
    await page.keyboard.type("united arab");
    assert.equal(await page.$$eval('[role="option"]', (els) => els.length), 1);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !document.querySelector('[role="listbox"]'));
    assert.match(await page.getByRole("button", { name: /Test location/ }).innerText(), /Dubai, AE\s*62 ms/);
    await page.keyboard.press("z");
    await page.waitForFunction(() => document.querySelector('[aria-label="Search locations"]')?.value === "z");
    await page.keyboard.type("urich");
    assert.equal(await page.$$eval('[role="option"]', (els) => els.map((e) => e.querySelector(".location-name").textContent).join()), "Zürich, CH");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-haspopup")), "listbox");
    // arrows open the list on the current row; a press outside closes it and clears the search
    await page.keyboard.press("ArrowDown");
    await page.waitForSelector('[role="listbox"]');
    const active = await page.$eval('[aria-label="Search locations"]', (e) => document.getElementById(e.getAttribute("aria-activedescendant")).textContent);
    assert.match(active, /^Dubai, AE/);
    await page.keyboard.type("fr");
    await page.mouse.click(1200, 800);
    await page.waitForFunction(() => !document.querySelector('[role="listbox"]'));
    await page.getByRole("button", { name: /Test location/ }).click();
    assert.equal(await page.$eval('[aria-label="Search locations"]', (e) => e.value), "");
    await page.keyboard.press("Escape");

    await start.click();
    await page.waitForSelector('[data-phase="live"]');
    const request = await page.evaluate(() => window.__fake.started);
    assert.equal(request.automatic, false);
    assert.deepEqual(request.targets.map((s) => s.id), ["dxb-1"]);
    assert.deepEqual(request.quick, { durationSeconds: 30, protocol: "both" });

    await page.getByRole("heading", { name: "Connecting" }).waitFor();
    assert.match(await text(page), /Testing against Dubai, AE/);
    await send(page, leg(1, "tcpDownload"), interval(1, sample(15, "download", 88)));
    await page.getByRole("heading", { name: "Measuring download" }).waitFor();
    await page.waitForFunction(() => document.querySelector(".readout-number")?.textContent === "88");
    assert.equal(await page.getAttribute('[role="progressbar"]', "aria-valuenow"), "38");
    assert.match(await text(page), /Phase 2 of 4\s*38% overall completion/);
    await send(page, leg(2, "tcpUpload"));
    await page.waitForFunction(() => document.querySelector('[data-step="tcpDownload"]')?.textContent.includes("88 Mbps"));
    assert.match(await page.textContent('[data-step="udpStability"]'), /Pending/);
    assert.match(await text(page), /Measured after the upload step/);

    await send(page, { completed: { run_id: "run-1", metrics, verdict: "good" } });
    await page.waitForSelector('[data-phase="done"]');
    await page.getByRole("heading", { name: "Your connection to Dubai, AE looks good." }).waitFor();
    const result = await text(page);
    assert.match(result, /Just now/);
    assert.match(result, /94 Mbps/);
    assert.match(result, /This computer was at 90% CPU or more/);
    assert.match(result, /1\.2 ms jitter • 0\.10% lost/);
    assert.doesNotMatch(result, /iperf/i);
    assert.equal(await page.getByRole("button", { name: "Export PDF" }).isEnabled(), true);
    assert.equal(await page.getByRole("button", { name: "Email report" }).isEnabled(), true);

    await page.getByRole("button", { name: "Run Again" }).click();
    await page.getByRole("heading", { name: "How is your connection?" }).waitFor();
    await context.close();
    assert.deepEqual(problems, []);
  });

  it("says why it cannot start: a failed list with Try again, an empty list, a refused start", async () => {
    const failing = await openPage(browser(), { listFailures: 1, serverList: { servers: [], groups: [], lastUpdatedAt: null, source: "bundled" } });
    await failing.page.getByText("We could not load the server list").waitFor();
    assert.match(await text(failing.page), /The list is out of reach\./);
    assert.equal(await failing.page.getByRole("button", { name: "Start Test" }).isDisabled(), true);
    await failing.page.getByRole("button", { name: "Try again" }).click();
    await failing.page.getByText("No test servers are available").waitFor();
    assert.match(await text(failing.page), /Use a custom server instead, or try again later\./);
    assert.equal(await failing.page.getByRole("button", { name: "Start Test" }).isDisabled(), true);
    await failing.context.close();

    const refused = await openPage(browser(), {
      serverList,
      startError: { kind: "signInRequired", message: "Your sign-in has expired. Sign in again to start a test." },
    });
    const { page } = refused;
    await page.waitForFunction(() => !document.querySelector(".btn.start").disabled);
    await page.selectOption("select >> nth=0", { label: "UDP" });
    await page.getByRole("button", { name: "Start Test" }).click();
    await page.getByText("The test could not start").waitFor();
    assert.match(await text(page), /Your sign-in has expired\. Sign in again to start a test\./);
    const request = await page.evaluate(() => window.__fake.started);
    assert.equal(request.automatic, true);
    // no latency known: the first three locations, in the core's order
    assert.deepEqual(request.targets.map((s) => s.id), ["fra-1", "fra-2", "dxb-1", "zrh-1"]);
    assert.deepEqual(request.quick, { durationSeconds: 30, protocol: "udp" });
    assert.equal(await page.getByRole("button", { name: "Start Test" }).isDisabled(), false);
    await refused.context.close();

    const expired = await openPage(browser(), {
      serverList,
      account: {
        available: true, state: "expired", email: "ada@example.org", name: "Ada", syncConsent: true, shareCustomHosts: false,
        sync: "idle", pending: 0, earlierRuns: 0, notice: null, mfaPending: false, signUpPending: null,
      },
    });
    await expired.page.getByText("Your sign-in has expired").waitFor();
    await expired.page.getByText("Sign in again to start a test.").waitFor();
    assert.equal(await expired.page.getByRole("button", { name: "Start Test" }).isDisabled(), true);
    await expired.page.getByRole("button", { name: "Sign in", exact: true }).click();
    await expired.page.getByRole("heading", { name: "Sign in again" }).waitFor();
    await expired.context.close();
  });

  it("a UDP-only run lists Latency and Stability and shows no readout; Cancel comes back when nothing ran", async () => {
    const snap = startedSnapshot({
      state: "running",
      skippedLegs: [{ kind: "tcpDownload", reason: "notChosen" }, { kind: "tcpUpload", reason: "notChosen" }],
    });
    const { page, context, problems } = await openPage(browser(), { serverList, activeRun: snap.run, snapshot: snap });
    await page.waitForSelector(".live-steps .step");
    const steps = await page.$$eval(".live-steps .step-label", (els) => els.map((e) => e.textContent));
    assert.deepEqual(steps, ["Latency", "Stability"]);
    assert.equal(await page.$(".readout-number"), null);
    assert.match(await text(page), /Measured after the latency step/);
    await page.getByRole("button", { name: "Cancel Test" }).click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "stop_run"));
    await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Cancel Test" && !b.disabled));
    await context.close();
    assert.deepEqual(problems, []);
  });

  it("a run that failed in its upload step shows the reason in the Upload card, with the final figures", async () => {
    const snap = startedSnapshot({ state: "running" });
    const final = startedSnapshot({ state: "failed", failure: "serverBusy", metrics: { ...metrics, uploadMbps: null }, finishedAt: "2026-12-19T03:01:05Z" });
    const { page, context, problems } = await openPage(browser(), { serverList, activeRun: snap.run, snapshot: snap, finalSnapshot: final });
    await page.waitForSelector(".live-steps .step");
    await send(page, leg(2, "tcpUpload"), { failed: { run_id: "run-1", failure: "serverBusy" } });
    await page.getByRole("heading", { name: "Test ended early after 65.2 s" }).waitFor();
    const upload = await page.textContent('[data-figure="upload"]');
    assert.match(upload, /That server is busy\. Someone else is testing against it/);
    assert.equal(await page.$('.result-summary [role="alert"]'), null);
    assert.match(await page.textContent('[data-figure="download"]'), /94 Mbps/);
    await context.close();
    assert.deepEqual(problems, []);
  });
  it("keeps up with an hour-long Quick Test at one interval a second", async () => {
    const snap = startedSnapshot({ state: "running", config: { ...startedSnapshot().run.config, limit: { seconds: 3600 } } });
    const { page, context, problems } = await openPage(browser(), { serverList, activeRun: snap.run, snapshot: snap });
    await page.waitForSelector(".live-steps .step");
    await page.evaluate(async () => {
      const f = window.__fake;
      let seq = 0;
      const leg = (index, kind) => f.send("run", { legStarted: { run_id: "run-1", leg: { index, total: 4, kind, commandLine: [], seconds: 3600 } } });
      const run = async (direction, base) => {
        for (let t = 1; t <= 3600; t++) {
          const mbps = base + (t % 3);
          f.send("run", { interval: { run_id: "run-1", seq: ++seq, sample: {
            startSeconds: t - 1, endSeconds: t, bitsPerSecond: mbps * 1e6, bytes: 1, retransmits: null, sndCwnd: null, rttUs: null,
            jitterMs: null, lostPercent: null, leg: direction, legKind: direction === "download" ? "tcpDownload" : "tcpUpload", omitted: false,
          } } });
          if (t % 300 === 0) await new Promise((r) => requestAnimationFrame(() => r()));
        }
      };
      leg(1, "tcpDownload");
      await run("download", 300);
      leg(2, "tcpUpload");
      await run("upload", 50);
    });
    await page.waitForFunction(() => document.querySelector('[data-step="tcpDownload"]')?.textContent.includes("301 Mbps"));
    await page.waitForFunction(() => /Avg 51 Mbps/.test(document.querySelector('[data-chart="throughput"] .chart-legend')?.textContent ?? ""));
    assert.equal(await page.textContent(".readout-number"), "50");
    assert.equal(await page.getAttribute('[role="progressbar"]', "aria-valuenow"), "75");
    await context.close();
    assert.deepEqual(problems, []);
  });
});

describe("the live screen's foot", () => {
  it("promises the tray only while a tray shows the icon, and follows it when the window comes back", async () => {
    const snap = startedSnapshot({ state: "running" });
    const { page, context, problems } = await openPage(browser(), { serverList, activeRun: snap.run, snapshot: snap, trayReady: false });
    const foot = () => page.textContent(".live-foot");
    await page.waitForSelector(".live-foot");
    assert.equal(await foot(), "You can minimize this window. The test keeps running, and you will get a notification when it finishes.");

    await page.evaluate(() => {
      window.__fake.trayReady = true;
      window.dispatchEvent(new Event("focus"));
    });
    await page.waitForFunction(() => /system tray/.test(document.querySelector(".live-foot")?.textContent));
    assert.equal(
      await foot(),
      "You can close this window. The test keeps running in the system tray, and you will get a notification when it finishes.",
    );
    await context.close();
    assert.deepEqual(problems, []);
  });
});
