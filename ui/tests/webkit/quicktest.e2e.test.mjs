import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { freePort, pollScript, startDriver } from "./webdriver.mjs";
import { wholeProgram } from "./wholeProgram.mjs";

const { program: PROGRAM, standin: STANDIN, standinCaDir: STANDIN_CA_DIR, standinPort: STANDIN_PORT, engine: ENGINE } = wholeProgram();

// The program itself (its test build) in its own window, driven through WebKitWebDriver: the
// service stand-in lists two loopback engine servers, and a person's Quick Test goes from the
// location list to a rated result that the history keeps, and that result's PDF report is saved
// from History through the core (the test build answers the save dialog from VANTREL_TEST_SAVE_TO).
const home = mkdtempSync(join(tmpdir(), "vantrel-e2e-"));
const reportFile = join(home, "saved", "report.pdf");
const children = [];
let driver;
let standin;

function startChild(cmd, args, stderr = "inherit") {
  const child = spawn(cmd, args, { stdio: ["pipe", "pipe", stderr] });
  children.push(child);
  return child;
}

/** The stand-in on the test build's address; answers its JSON line for each command. */
async function startStandIn() {
  const work = join(home, "standin");
  mkdirSync(work);
  const child = startChild("python3", [STANDIN, "--port", String(STANDIN_PORT), "--ca-dir", STANDIN_CA_DIR, "--work", work]);
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    assert.ok(!done, "the stand-in ended");
    return JSON.parse(value);
  };
  const ready = await next();
  assert.equal(ready.ready, true, "the stand-in started");
  return {
    async command(c) {
      child.stdin.write(JSON.stringify(c) + "\n");
      return next();
    },
  };
}

/** An engine server on a free loopback port, as the listed servers run it. */
async function startEngineServer() {
  const port = await freePort();
  const child = startChild(ENGINE, ["-s", "-B", "127.0.0.1", "-p", String(port)], "ignore");
  child.stdout.resume();
  for (let i = 0; i < 100; i++) {
    const up = await fetch(`http://127.0.0.1:${port}/`).then(
      () => true,
      (e) => e.cause?.code !== "ECONNREFUSED",
    );
    if (up) return port;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("the engine server did not listen");
}

const server = (id, port, city, country) => ({ id, host: "127.0.0.1", port, label: city, city, country, provenance: "fleet" });

const waitFor = (condition, ms = 20000) =>
  pollScript(condition, {
    ms,
    every: 100,
    onTimeout: `() => ({ text: [...document.querySelectorAll("main, [role=listbox]")].map((e) => e.innerText).join("\\n---\\n").slice(0, 3000) })`,
  });

async function until(condition, what, ms) {
  const v = await driver.run(waitFor(condition, ms));
  assert.equal(v.timeout, undefined, `${what}; the window showed:\n${v.text}`);
  return v;
}

const byText = (tag, text) => `//${tag}[normalize-space(.)=${JSON.stringify(text)}]`;

// Picks a choice of one of the screen's settings by the text a person reads on it.
async function choose(label, choice) {
  const select = await driver.find(`//label[normalize-space(.)=${JSON.stringify(label)}]/ancestor::div[contains(@class,"field")]//select`);
  await driver.click(select);
  await driver.click(await driver.find(`//select[.//option]//option[normalize-space(.)=${JSON.stringify(choice)}]`));
}

before(async () => {
  standin = await startStandIn();
  const ports = [await startEngineServer(), await startEngineServer()];
  const list = { servers: [server("ams", ports[0], "Amsterdam", "NL"), server("par", ports[1], "Paris", "FR")], lastUpdatedAt: "2001-01-01T00:00:00Z", source: "network" };
  // One answer per load; the program loads the list once.
  for (let i = 0; i < 3; i++) await standin.command({ op: "push", method: "GET", path: "/v1/servers", body: JSON.stringify(list) });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "share"), XDG_CACHE_HOME: join(home, "cache"), XDG_CONFIG_HOME: join(home, "config"), XDG_RUNTIME_DIR: join(home, "run") };
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  mkdirSync(join(home, "saved"));
  env.VANTREL_TEST_SAVE_TO = reportFile;
  driver = await startDriver({ binary: PROGRAM, env });
});

after(async () => {
  await driver?.quit();
  for (const c of children) c.kill();
  // The driver ends the program on quitting; its last writes may still land meanwhile.
  rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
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
