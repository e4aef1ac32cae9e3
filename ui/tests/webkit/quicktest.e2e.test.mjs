import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { privateHome } from "./home.mjs";
import { byText, choose as chooseIn, listedServer as server, outsideWorld, until as untilIn } from "./outsideWorld.mjs";
import { startDriver } from "./webdriver.mjs";
import { wholeProgram } from "./wholeProgram.mjs";

const { program: PROGRAM } = wholeProgram();

// The program itself (its test build) in its own window, driven through WebKitWebDriver: the
// service stand-in lists two loopback engine servers, and a person's Quick Test goes from the
// location list to a rated result that the history keeps, and that result's PDF report is saved
// from History through the core (the test build answers the save dialog from VANTREL_TEST_SAVE_TO).
const dirs = privateHome("vantrel-e2e");
const reportFile = join(dirs.home, "saved", "report.pdf");
const world = outsideWorld(dirs.home);
let driver;
let standin;
const until = (condition, what, ms) => untilIn(driver, condition, what, ms);

const choose = (label, choice) => chooseIn(driver, label, choice);

before(async () => {
  standin = await world.startStandIn();
  const ports = [await world.startEngineServer(), await world.startEngineServer()];
  const list = { servers: [server("ams", ports[0], "Amsterdam", "NL"), server("par", ports[1], "Paris", "FR")], lastUpdatedAt: "2001-01-01T00:00:00Z", source: "network" };
  // One answer per load; the program loads the list once.
  for (let i = 0; i < 3; i++) await standin.command({ op: "push", method: "GET", path: "/v1/servers", body: JSON.stringify(list) });
  mkdirSync(join(dirs.home, "saved"));
  driver = await startDriver({ binary: PROGRAM, env: { ...dirs.env, VANTREL_TEST_SAVE_TO: reportFile } });
});

after(async () => {
  await driver?.quit();
  world.stopAll();
  dirs.remove();
});

describe("a Quick Test in the program's window", () => {
  it("lists the locations with latencies, runs live to a rated result and keeps the run", { timeout: 180_000 }, async () => {
    await until(`() => /How is your connection\\?/.test(document.body.innerText) && !document.querySelector(".btn.start").disabled`, "the Quick Test screen is ready");

    await driver.click(await driver.find(`//button[contains(normalize-space(.), "Automatic")]`));
    const rows = await until(
      `() => { const r = [...document.querySelectorAll('[role="option"]')].map((o) => o.querySelector(".location-name").textContent + " " + o.querySelector(".location-latency").textContent); return r.filter((t) => /\\d ms$/.test(t)).length === 2 && r; }`,
      "both locations show a latency",
    );
    assert.deepEqual(rows.map((t) => t.replace(/\d+ ms$/, "N ms")), ["Automatic (best available) Auto", "Amsterdam, NL N ms", "Paris, FR N ms"]);
    await driver.click(await driver.find(`//li[@role="option"][.//span[normalize-space(.)="Paris, FR"]]`));
    await until(`() => !document.querySelector('[role="listbox"]') && /Paris, FR/.test(document.querySelector(".quick-settings").innerText)`, "Paris is chosen");

    await choose("Protocol", "TCP");
    await choose("Test duration", "10 seconds");
    await until(`() => /One click checks download, upload and latency in about 30 seconds\\./.test(document.body.innerText)`, "TCP for 10 seconds is chosen");
    await driver.click(await driver.find(byText("button", "Start Test")));

    await until(`() => document.querySelector('[data-phase="live"]') && /Testing against Paris, FR/.test(document.body.innerText)`, "the live screen shows");
    const readout = await until(
      `() => { const n = document.querySelector(".readout-number")?.textContent; return n && Number(n.replace(/,/g, "")) > 0 && n; }`,
      "a live readout shows",
      30000,
    );
    assert.match(readout, /^[\d,.]+$/);
    assert.ok(await driver.find(`//*[@role="progressbar"]`));

    const result = await until(
      `() => document.querySelector('[data-phase="done"]') && document.querySelector(".result-verdict") && document.body.innerText`,
      "the result screen shows a verdict",
      90000,
    );
    assert.match(result, /Paris, FR/);
    assert.match(result, /Mbps/);
    assert.doesNotMatch(result, /iperf/i);

    const page = await driver.run(`
      const done = arguments[0];
      window.__VANTREL__.invoke("list_runs", { cursor: null, limit: 10 }).then(done, (e) => done({ failed: e }));`);
    assert.equal(page.failed, undefined, JSON.stringify(page.failed));
    assert.equal(page.runs.length, 1, JSON.stringify(page).slice(0, 2000));
    const [run] = page.runs;
    assert.equal(run.state, "completed");
    assert.equal(run.server.id, "par");
    assert.ok(run.verdict);
    assert.ok(run.metrics);
  });

  it("opens the kept run from History and saves its PDF report through the core", { timeout: 120_000 }, async () => {
    await driver.click(await driver.find(`//nav//button[@data-route="history"]`));
    const top = await until(
      `() => { const r = document.querySelector("tr[data-run]"); return r && r.innerText; }`,
      "History lists the run",
    );
    assert.match(top, /Paris, FR/);
    assert.match(top, /Mbps/);
    await driver.click(await driver.find(`//tr[@data-run][1]//button[starts-with(@aria-label, "View result: Paris, FR")]`));
    await until(`() => document.querySelector(".result-verdict") && /Paris, FR/.test(document.body.innerText)`, "the run opens in the result view");

    await driver.click(await driver.find(byText("button", "Export PDF")));
    const saved = await until(
      `() => [...document.querySelectorAll("p")].map((p) => p.textContent).find((t) => t.startsWith("Saved to "))`,
      "the report is saved",
      60000,
    );
    assert.equal(saved, `Saved to ${reportFile}`);
    assert.ok(existsSync(reportFile));
    assert.equal(readFileSync(reportFile).subarray(0, 5).toString("latin1"), "%PDF-");

    // A PDF reader opens it: A4, the title, and every section of the report.
    const info = execFileSync("pdfinfo", [reportFile], { encoding: "utf8" });
    assert.match(info, /Page size:\s+595\.28 x 841\.89 pts \(A4\)/);
    assert.match(info, /Title:\s+Network test report - /);
    const text = execFileSync("pdftotext", ["-layout", reportFile, "-"], { encoding: "utf8" });
    for (const section of [/Network test report/, /Paris, FR/, /Download\s+[\d,.]+ Mbps/, /Speed during the test/, /Test details/, /Detailed figures/, /Route to the server/, /Page 1 of \d+/])
      assert.match(text, section);
    assert.doesNotMatch(text, /iperf/i);
  });
});
