// What the program's end-to-end tests start around it: the service stand-in on the test build's
// address and engine servers on loopback, all ended by stopAll; and the waits on its window.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { createInterface } from "node:readline";
import { join } from "node:path";
import { freePort, pollScript } from "./webdriver.mjs";
import { wholeProgram } from "./wholeProgram.mjs";

export function outsideWorld(home) {
  const { standin: STANDIN, standinCaDir: STANDIN_CA_DIR, standinPort: STANDIN_PORT, engine: ENGINE } = wholeProgram();
  const children = [];
  const startChild = (cmd, args, stderr = "inherit") => {
    const child = spawn(cmd, args, { stdio: ["pipe", "pipe", stderr] });
    children.push(child);
    return child;
  };
  return {
    /** The stand-in on the test build's address; answers its JSON line for each command. */
    async startStandIn() {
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
    },
    /** An engine server on a free loopback port, as the listed servers run it. */
    async startEngineServer() {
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
    },
    stopAll() {
      for (const c of children) c.kill();
    },
  };
}

export const listedServer = (id, port, city, country) => ({ id, host: "127.0.0.1", port, label: city, city, country, provenance: "fleet" });

/** Waits in the window until `condition` (a function's source) holds; fails with what it showed. */
export async function until(driver, condition, what, ms = 20000) {
  const v = await driver.run(
    pollScript(condition, {
      ms,
      every: 100,
      onTimeout: `() => ({ text: [...document.querySelectorAll("main, [role=listbox]")].map((e) => e.innerText).join("\\n---\\n").slice(0, 3000) })`,
    }),
  );
  assert.equal(v.timeout, undefined, `${what}; the window showed:\n${v.text}`);
  return v;
}

export const byText = (tag, text) => `//${tag}[normalize-space(.)=${JSON.stringify(text)}]`;

/** Picks a choice of one of the screen's settings by the text a person reads on it. */
export async function choose(driver, label, choice) {
  const select = await driver.find(`//label[normalize-space(.)=${JSON.stringify(label)}]/ancestor::div[contains(@class,"field")]//select`);
  await driver.click(select);
  await driver.click(await driver.find(`//select[.//option]//option[normalize-space(.)=${JSON.stringify(choice)}]`));
}
