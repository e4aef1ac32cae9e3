// A small WebDriver client for WebKitGTK's driver, with a loopback server for the built page.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, readFileSync, readdirSync, readlinkSync, realpathSync } from "node:fs";
import { extname, join, resolve } from "node:path";
import { once } from "node:events";
import { withRealCommands } from "../browser/commandNames.mjs";
import { installFakeCore } from "../browser/fakeCore.mjs";

export const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const root = resolve(import.meta.dirname, "../..");
const shellScript = join(root, "../shell/src/bridge.js");
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };

/**
 * Serves a built page (dist unless told) on 127.0.0.1 with its policy, and any `headers`, on
 * every answer. With a fake-core config, the page gets two same-origin scripts ahead of its own:
 * the fake native side and the shell's page script, as the window would inject them.
 */
export async function servePage({ dist = join(root, "dist"), headers = {} } = {}) {
  const CSP = readFileSync(join(dist, "index.html"), "utf8").match(/http-equiv="Content-Security-Policy" content="([^"]+)"/)[1];
  let config = null;
  let watch = null;
  let slow = null;
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    if (path === "/__test/watch.js") {
      res.writeHead(200, { "content-type": "text/javascript" });
      return res.end(`(${watch})();`);
    }
    if (path === "/__test/fake.js") {
      res.writeHead(200, { "content-type": "text/javascript" });
      return res.end(`(${installFakeCore.toString()})(${JSON.stringify(withRealCommands(config ?? {}))});`);
    }
    if (path === "/__test/shell.js") {
      res.writeHead(200, { "content-type": "text/javascript" });
      return res.end(readFileSync(shellScript, "utf8").replaceAll("@TOKEN@", "test-token"));
    }
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404);
      return res.end();
    }
    let body = readFileSync(file);
    if (file.endsWith("index.html") && config) {
      body = body.toString().replace("<head>", '<head><script src="/__test/fake.js"></script><script src="/__test/shell.js"></script>');
    }
    if (file.endsWith("index.html") && watch) body = body.toString().replace("<head>", '<head><script src="/__test/watch.js"></script>');
    if (slow?.test(path)) await new Promise((r) => setTimeout(r, 300));
    res.writeHead(200, {
      ...headers,
      "content-type": TYPES[extname(file)] ?? "application/octet-stream",
      "content-security-policy": CSP,
    });
    res.end(body);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    setConfig: (c) => (config = c),
    // A script run before the page's own, and files answered 300 ms late.
    setWatch: (fn) => (watch = fn?.toString() ?? null),
    setSlow: (re) => (slow = re),
    close: () => new Promise((r) => server.close(r)),
  };
}

// A process's state, parent and start time from /proc, or null once it is gone.
function procStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { pid, state: f[0], ppid: Number(f[1]), start: f[19] };
  } catch {
    return null;
  }
}

/** The topmost process under `root` that runs `binary` (the browser the driver started), or null. */
function findBrowser(root, binary) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    const s = /^\d+$/.test(name) && procStat(Number(name));
    if (s) children.set(s.ppid, [...(children.get(s.ppid) ?? []), s]);
  }
  const runs = (pid) => {
    try {
      if (readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, "") === binary) return true;
    } catch {
      // not ours to read, or gone
    }
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0] === binary;
  };
  const queue = [...(children.get(root) ?? [])];
  for (let p; (p = queue.shift()); ) {
    try {
      if (runs(p.pid)) return p;
    } catch {
      continue;
    }
    queue.push(...(children.get(p.pid) ?? []));
  }
  return null;
}

/**
 * Whether `p` ended (a zombie counts: the driver, its parent, may not have reaped it yet) within
 * `ms`. It is not this process's child, so /proc is all there is to watch.
 */
async function exited(p, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const s = procStat(p.pid);
    if (!s || s.state === "Z" || s.state === "X" || s.start !== p.start) return true;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function freePort() {
  const s = createServer();
  s.listen(0, "127.0.0.1");
  await once(s, "listening");
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

/**
 * Starts the driver and a session whose browser is `browser.binary` (MiniBrowser unless told);
 * `browser.wrap` goes before the driver's own command (such as a private session bus), and
 * `browser.args` after the browser's "--automation".
 */
export async function startDriver(browser = {}) {
  const port = await freePort();
  const [cmd, ...pre] = [...(browser.wrap ?? []), "WebKitWebDriver"];
  const proc = spawn(cmd, [...pre, `--port=${port}`], { stdio: "ignore", env: browser.env ?? process.env });
  const base = `http://127.0.0.1:${port}`;
  const call = async (method, path, body) => {
    const r = await fetch(base + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30_000),
    });
    const j = await r.json();
    if (j.value && j.value.error) throw new Error(`${j.value.error}: ${j.value.message}`);
    return j.value;
  };
  for (let i = 0; ; i++) {
    try {
      await call("GET", "/status");
      break;
    } catch (e) {
      if (i > 50) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  const s = await call("POST", "/session", {
    capabilities: {
      alwaysMatch: { "webkitgtk:browserOptions": { binary: browser.binary ?? MINIBROWSER, args: ["--automation", ...(browser.args ?? [])] } },
    },
  });
  const sid = s.sessionId;
  const binary = realpathSync(browser.binary ?? MINIBROWSER);
  let quitting = null;
  if (browser.scriptMs) await call("POST", `/session/${sid}/timeouts`, { script: browser.scriptMs });
  const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
  return {
    open: (url) => call("POST", `/session/${sid}/url`, { url }),
    url: () => call("GET", `/session/${sid}/url`),
    /** Sets the window's outer size in CSS pixels. */
    size: (width, height) => call("POST", `/session/${sid}/window/rect`, { width, height }),
    /** Runs an async script; the page's value comes back. */
    run: (body) => call("POST", `/session/${sid}/execute/async`, { script: body, args: [] }),
    /** The element an XPath finds (the first), as the driver's handle. */
    find: async (xpath) => (await call("POST", `/session/${sid}/element`, { using: "xpath", value: xpath }))[ELEMENT],
    /** A click as a person makes it: scrolled into view, at the element's centre. */
    click: (element) => call("POST", `/session/${sid}/element/${element}/click`, {}),
    /** Typing into a field, key by key, as a person does. */
    type: (element, text) => call("POST", `/session/${sid}/element/${element}/value`, { text }),
    /**
     * Ends the browser as a person quits it, with SIGTERM, and once it has ended the session and
     * the driver: ending the session, the driver would SIGKILL a browser still writing its last
     * state. `ended` is a bounded wait for the end that answers whether it came (the process
     * leaving unless told, up to 20 s). A browser that outlasts it goes with the session, and the
     * quit fails. Once only: a second call answers the first's outcome.
     */
    quit({ ended } = {}) {
      quitting ??= (async () => {
        const p = findBrowser(proc.pid, binary);
        let gone = false;
        if (p) {
          try {
            process.kill(p.pid, "SIGTERM");
          } catch {
            // ended already
          }
          gone = await (ended ?? (() => exited(p, 20_000)))();
        }
        await call("DELETE", `/session/${sid}`).catch(() => {});
        proc.kill();
        if (!p) throw new Error(`${binary} was not running under the driver at the quit`);
        if (!gone) throw new Error(`${binary} (pid ${p.pid}) did not end within its bound after SIGTERM; ending the session killed it`);
      })();
      return quitting;
    },
  };
}

/**
 * An async script for `driver.run`: polls `condition` (a function's source) in the page until it
 * gives a truthy value, which it answers; after `ms` it answers { timeout: true, ...onTimeout() }
 * instead, `onTimeout` being the source of a function that says what the page showed.
 */
export const pollScript = (condition, { ms = 10000, every = 50, onTimeout = "() => ({})" } = {}) => `
  const done = arguments[0];
  const t0 = Date.now();
  (function poll() {
    let v;
    try { v = (${condition})(); } catch (e) { v = undefined; }
    if (v) return done(v);
    if (Date.now() - t0 > ${ms}) return done({ timeout: true, ...(${onTimeout})() });
    setTimeout(poll, ${every});
  })();`;
