import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { privateHome } from "./home.mjs";
import { freePort, pollScript, startDriver } from "./webdriver.mjs";
import { wholeProgram } from "./wholeProgram.mjs";

const { program: PROGRAM, engine: ENGINE } = wholeProgram();

// The program itself (its test build) in its own window, driven through WebKitWebDriver: the Host
// a Server destination stays locked in this build, so the page's bridge starts an in-app server,
// follows it through subscribe_server, and a real engine client tests against it.
const dirs = privateHome("vantrel-host-e2e", { NO_COLOR: "1" });
let driver;

before(async () => {
  driver = await startDriver({ binary: PROGRAM, env: dirs.env });
});

after(async () => {
  await driver?.quit();
  dirs.remove();
});

/** Calls a command through the page's bridge; a rejection comes back as { failed }. */
const invoke = (cmd, args = {}) =>
  driver.run(`
    const done = arguments[0];
    window.__VANTREL__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)}).then(done, (e) => done({ failed: e }));`);

/** Waits in the page until the events received so far satisfy `condition` (a function's source). */
async function untilEvents(condition, what, ms = 30000) {
  const v = await driver.run(pollScript(`() => { const e = window.__hostEvents; return e && (${condition})(e) && e; }`, { ms, every: 100, onTimeout: `() => ({ events: window.__hostEvents })` }));
  assert.equal(v.timeout, undefined, `${what}; the channel carried ${JSON.stringify(v.events)}`);
  return v;
}

describe("hosting a server from the program's window", () => {
  it("starts an in-app server, sees an engine client's session arrive and stops it", { timeout: 120_000 }, async () => {
    await driver.run(pollScript(`() => window.__VANTREL__ && document.querySelector("nav")`, { ms: 20000 }));
    const port = await freePort();
    const config = { port, bindAddress: "127.0.0.1", stopAfter: "manual" };

    const preview = await invoke("preview_server_command", { config, alwaysOn: false });
    assert.deepEqual(preview, ["traffic-engine", "-s", "-p", String(port), "--json-stream", "-B", "127.0.0.1"]);
    const started = await invoke("start_server", { config });
    assert.equal(started.failed, undefined, JSON.stringify(started.failed));
    assert.equal(started.state, "starting");

    const snapshot = await driver.run(`
      const done = arguments[0];
      window.__hostEvents = [];
      const channel = new window.__VANTREL__.Channel((m) => window.__hostEvents.push(m));
      window.__VANTREL__.invoke("subscribe_server", { channel }).then(done, (e) => done({ failed: e }));`);
    assert.equal(snapshot.failed, undefined, JSON.stringify(snapshot.failed));
    await untilEvents(`(e) => e.some((m) => m.kind === "listening" || m.kind?.listening)`, "the server listens");

    const client = spawnSync(ENGINE, ["-c", "127.0.0.1", "-p", String(port), "-t", "1"], { encoding: "utf8", timeout: 30000 });
    assert.equal(client.status, 0, client.stderr);

    const events = await untilEvents(`(e) => e.some((m) => m.kind?.testFinished)`, "the session arrives");
    const kinds = events.map((m) => (typeof m.kind === "string" ? m.kind : Object.keys(m.kind)[0]));
    for (const k of ["clientConnected", "interval", "testFinished"]) assert.ok(kinds.includes(k), `${k} in ${kinds}`);
    const finished = events.find((m) => m.kind?.testFinished).kind.testFinished.test;
    assert.equal(finished.client, "127.0.0.1");
    assert.equal(events[0].seq, snapshot.lastSeq + 1);
    assert.ok(events.every((m) => m.epoch === snapshot.epoch));
    assert.doesNotMatch(JSON.stringify(events), /iperf/i);

    const status = await invoke("server_status");
    assert.equal(status.state, "listening");
    assert.equal(status.sessions.length, 1);
    const stopped = await invoke("stop_server");
    assert.equal(stopped.state, "stopped");
    await untilEvents(`(e) => e.some((m) => m.kind?.stopped)`, "the channel tells of the stop");
  });
});
