import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { connect, createServer } from "node:net";
import { once } from "node:events";
import { resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { createServer as createVite } from "vite";
import { startDriver } from "./webdriver.mjs";
import { privateHome } from "./home.mjs";
import { automationProgram, engineLauncher } from "./programs.mjs";

// The real program in its real window, driven through WebKit's WebDriver: the Advanced Test's
// request for two streams runs against an engine server on loopback, and the command the core
// previewed for it is the command its run carried out.
const ui = resolve(import.meta.dirname, "../..");
let dirs;
let bus;
let engine;
let driver;
let enginePort;

async function freePort() {
  const s = createServer().listen(0, "127.0.0.1");
  await once(s, "listening");
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

async function listening(port) {
  for (let i = 0; i < 100; i++) {
    const ok = await new Promise((r) => {
      const c = connect(port, "127.0.0.1", () => (c.end(), r(true)));
      c.on("error", () => r(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`nothing listens on ${port}`);
}

/** A private session bus, so the program's credential store and notifications stay in the test. */
async function startBus(env) {
  const proc = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { env, stdio: ["ignore", "pipe", "ignore"] });
  let text = "";
  for await (const chunk of proc.stdout) {
    text += chunk;
    if (text.includes("\n")) break;
  }
  return { proc, address: text.trim() };
}

/** The request exactly as the Advanced Test screen builds it for the own server. */
async function advancedRequest(host, port, values) {
  const vite = await createVite({
    root: ui, configFile: false, appType: "custom", logLevel: "silent",
    server: { middlewareMode: true, hmr: false }, optimizeDeps: { noDiscovery: true, include: [] },
  });
  try {
    const m = await vite.ssrLoadModule("/features/advanced-test/advancedModel.ts");
    const form = { ...m.ADVANCED_DEFAULTS, host, port: String(port), ...values };
    return { request: m.toRequest(form.host, form.port, form, "advanced"), options: m.checkValues(form) };
  } finally {
    await vite.close();
  }
}

before(async () => {
  dirs = privateHome("vantrel-e2e", { NO_COLOR: "1" });
  const { env } = dirs;
  bus = await startBus(env);
  env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  enginePort = await freePort();
  engine = spawn(engineLauncher, ["-s", "-B", "127.0.0.1", "-p", String(enginePort)], { stdio: "ignore" });
  await listening(enginePort);
  driver = await startDriver({ binary: automationProgram, env, scriptMs: 120_000 });
});

after(async () => {
  await driver?.quit();
  engine?.kill();
  bus?.proc.kill();
  dirs?.remove();
});

const FOLLOW = `
  const done = arguments[arguments.length - 1];
  const V = window.__VANTREL__;
  const [request, options, config] = ARGS;
  const ends = (e) => e.completed || e.failed || (e.stateChanged && ["completed", "failed", "cancelled"].includes(e.stateChanged.state));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  (async () => {
    for (let i = 0; i < 200 && !document.querySelector(".sidebar"); i++) await sleep(50);
    const host = request.targets[0].host, port = String(request.targets[0].port);
    const check = await V.invoke("check_options", { host, port, options: { values: options } });
    const preview = await V.invoke("preview_command", { config });
    const id = await V.invoke("start_run", { request });
    const seen = [];
    await new Promise((resolve, reject) => {
      const channel = new V.Channel((e) => { seen.push(Object.keys(e)[0]); if (ends(e)) resolve(); });
      V.invoke("subscribe_run", { runId: id, channel }).then((s) => {
        if (["completed", "failed", "cancelled"].includes(s.run.state)) resolve();
      }, reject);
      setTimeout(() => reject(new Error("the run did not end")), 90000);
    });
    let run = null;
    for (let i = 0; i < 100; i++) {
      run = await V.invoke("get_run", { id });
      if (run && run.finishedAt) break;
      await sleep(100);
    }
    done({ check, preview, id, run, seen });
  })().catch((e) => done({ error: e && e.message ? e.message : JSON.stringify(e) }));`;

describe("the real window", () => {
  it("runs the Advanced Test's two-stream request to a result with the command the core previewed", async () => {
    const { request, options } = await advancedRequest("127.0.0.1", enginePort, { parallel: "2", time: "2" });
    assert.deepEqual(options, { bidir: "true", parallel: "2", time: "2" });
    const config = {
      mode: "advanced", target: { address: { host: "127.0.0.1", port: enginePort } }, protocol: "tcp",
      direction: "bidirectional", limit: { seconds: 2 }, streams: 2, omitSeconds: 0, intervalSeconds: 1,
      windowKb: null, mssBytes: null, bitrateMbps: null, congestion: null, bindAddress: null,
    };
    const v = await driver.run(FOLLOW.replace("ARGS", JSON.stringify([request, options, config])));
    assert.equal(v.error, undefined, v.error);
    assert.equal(v.check.error, null);
    assert.equal(v.run.state, "completed", JSON.stringify(v.run.failure ?? v.run.log));
    // what the form showed, what the core previewed and what the run carried out are one command
    assert.deepEqual(v.preview, v.check.command);
    assert.deepEqual(v.run.commandLine, v.preview);
    const cmd = v.run.commandLine.join(" ");
    assert.match(cmd, new RegExp(`^traffic-engine -c 127\\.0\\.0\\.1 -p ${enginePort} --json-stream `));
    assert.match(cmd, / -P 2( |$)/);
    assert.match(cmd, / --bidir( |$)/);
    assert.equal(v.run.config.streams, 2);
    assert.equal(v.run.config.mode, "advanced");
    assert.ok(v.run.samples.length > 0, "the run kept its samples");
    assert.ok(v.run.metrics.downloadMbps > 0 && v.run.metrics.uploadMbps > 0);
    assert.ok(v.seen.includes("interval") && v.seen.includes("completed"));
  });
});
