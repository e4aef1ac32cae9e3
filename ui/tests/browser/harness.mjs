import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, statSync, readdirSync } from "node:fs";
import { extname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";
import { withRealCommands } from "./commandNames.mjs";
import { installFakeCore } from "./fakeCore.mjs";

export const ORIGIN = "http://vantrel.test";
const root = resolve(import.meta.dirname, "../..");
const dist = join(root, "dist");
// A page that mounts one screen by itself (tests/browser/mount), built beside the shipped one.
export const MOUNT_DIST = join(root, "dist-mount");
// The shell's own page script, as the window puts it into the page.
const shellScript = join(root, "../shell/src/bridge.js");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

function newestSource(dir) {
  let newest = 0;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (["node_modules", "dist", "dist-mount", "dist-bench", "tests"].includes(entry.name)) continue;
    const p = join(dir, entry.name);
    newest = Math.max(newest, entry.isDirectory() ? newestSource(p) : statSync(p).mtimeMs);
  }
  return newest;
}

/** Builds the page when dist is missing or older than any source file. */
export function ensureBuilt() {
  const index = join(dist, "index.html");
  if (existsSync(index) && statSync(index).mtimeMs >= newestSource(root)) return;
  execFileSync("npm", ["run", "build"], { cwd: root, stdio: "inherit" });
}

function chromiumPath() {
  for (const p of [process.env.CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"]) {
    if (p && existsSync(p)) return p;
  }
  return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
}

/** Builds the screen-mounting page when it is missing or older than any source file. */
export function ensureMountBuilt() {
  const index = join(MOUNT_DIST, "index.html");
  const newest = Math.max(newestSource(root), newestSource(join(root, "tests/browser/mount")));
  if (existsSync(index) && statSync(index).mtimeMs >= newest) return;
  execFileSync("npx", ["vite", "build", "--config", "tests/browser/mount/vite.config.ts"], { cwd: root, stdio: "inherit" });
}

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/** One browser for a file's tests: opened before them, closed after; call the answer for it. */
export function useBrowser() {
  let browser;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
  });
  return () => browser;
}

// Notes, when the served frame is shown, how its body face stands and whether the bundle was asked for.
export function watchFrameShown() {
  window.__shown = null;
  document.addEventListener("readystatechange", () => {
    if (document.readyState !== "interactive") return;
    const root = document.getElementById("root");
    window.__servedHidden = root.hidden;
    new MutationObserver((_, observer) => {
      if (root.hidden) return;
      observer.disconnect();
      window.__shown = {
        face: [...document.fonts].find((f) => f.family === "Inter Variable" && f.status !== "unloaded")?.status,
        bundle: performance.getEntriesByType("resource").some((e) => /\/assets\/main-/.test(e.name)),
      };
    }).observe(root, { attributes: true, attributeFilter: ["hidden"] });
  });
}

/**
 * Opens the built page with a fake core. Every request is answered from dist; any request
 * outside the page's own origin is recorded and refused. `before` runs in the page before its
 * own scripts; `html` rewrites the served index.html; `scripts: false` opens it with none running.
 */
export async function openPage(browser, config = {}, viewport = { width: 1280, height: 860 }, site = {}) {
  if (typeof site === "function") site = { before: site };
  const served = site.dist ?? dist;
  const context = await browser.newContext({ viewport, javaScriptEnabled: site.scripts !== false });
  const page = await context.newPage();
  const problems = [];
  const outside = [];
  const assets = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`page: ${err.message}`));
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      outside.push(url.href);
      return route.abort();
    }
    const path = url.pathname === "/" ? "/index.html" : url.pathname;
    const file = join(served, path);
    if (!file.startsWith(served) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
    assets.push(path);
    if (site.slow?.test(path)) await new Promise((r) => setTimeout(r, 300));
    const body = readFileSync(file);
    return route.fulfill({
      status: 200,
      body: site.html && path === "/index.html" ? site.html(body.toString("utf8")) : body,
      headers: { "content-type": TYPES[extname(file)] ?? "application/octet-stream" },
    });
  });
  await page.addInitScript(installFakeCore, withRealCommands(config));
  await page.addInitScript({ content: readFileSync(shellScript, "utf8").replaceAll("@TOKEN@", "test-token") });
  if (site.before) await page.addInitScript(site.before);
  // A controlled clock for screens that wait on timers.
  if (site.clock) await page.clock.install(site.clock);
  await page.goto(`${ORIGIN}/index.html${site.hash ?? ""}`);
  if (site.scripts === false) return { page, context, problems, outside, assets };
  // index.html already holds the frame; wait until the bundle has taken every element of it over.
  const hydrated = () => {
    const root = document.getElementById("root");
    const els = root ? [...root.querySelectorAll("*")] : [];
    return els.length > 0 && els.every((e) => Object.keys(e).some((k) => k.startsWith("__reactFiber$")));
  };
  if (site.ready) await page.waitForSelector(site.ready);
  else await page.waitForFunction(hydrated);
  return { page, context, problems, outside, assets };
}
