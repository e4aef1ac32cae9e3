// Runs the WebKitGTK smoke test when this machine has the WebKit driver and its browser;
// under a virtual display when none is set.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { MINIBROWSER } from "./webdriver.mjs";
import { automationProgram, engineLauncher } from "./programs.mjs";

const has = (cmd) => spawnSync("sh", ["-c", `command -v ${cmd}`]).status === 0;
if (!has("WebKitWebDriver") || !existsSync(MINIBROWSER)) {
  console.log("# WebKitGTK smoke test skipped: WebKitWebDriver or MiniBrowser not installed");
  process.exit(0);
}
const files = [new URL("./smoke.test.mjs", import.meta.url).pathname];
// The real program's end-to-end test needs the built program and its engine.
if (existsSync(automationProgram) && existsSync(engineLauncher) && has("dbus-daemon")) {
  files.push(new URL("./advanced.e2e.test.mjs", import.meta.url).pathname);
} else {
  console.log("# end-to-end test in the real window skipped: build the program first (cmake --build build)");
}
const test = ["node", "--test", "--test-concurrency=1", ...files];
const needDisplay = !process.env.DISPLAY && !process.env.WAYLAND_DISPLAY;
if (needDisplay && !has("xvfb-run")) {
  console.log("# WebKitGTK smoke test skipped: no display and no xvfb-run");
  process.exit(0);
}
const [cmd, ...args] = needDisplay ? ["xvfb-run", "-a", ...test] : test;
const r = spawnSync(cmd, args, { stdio: "inherit", env: { ...process.env, LANG: "C.UTF-8", LC_ALL: "" } });
process.exit(r.status ?? 1);
