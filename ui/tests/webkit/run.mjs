// Runs the WebKitGTK tests when this machine has the WebKit driver and its browser: the built page
// in the driver's browser, then the program itself when its test build is there. Under a virtual
// display when none is set; the program's test runs in a network of its own (only loopback) where
// the system allows one, so the stand-in's fixed port and the engine servers meet nothing else.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { MINIBROWSER } from "./webdriver.mjs";
import { privateHome } from "./home.mjs";
import { automationProgram, engineLauncher } from "./programs.mjs";
import { wholeProgram } from "./wholeProgram.mjs";

const has = (cmd) => spawnSync("sh", ["-c", `command -v ${cmd}`]).status === 0;
if (!has("WebKitWebDriver") || !existsSync(MINIBROWSER)) {
  console.log("# WebKitGTK tests skipped: WebKitWebDriver or MiniBrowser not installed");
  process.exit(0);
}
const needDisplay = !process.env.DISPLAY && !process.env.WAYLAND_DISPLAY;
if (needDisplay && !has("xvfb-run")) {
  console.log("# WebKitGTK tests skipped: no display and no xvfb-run");
  process.exit(0);
}
const env = { ...process.env, LANG: "C.UTF-8", LC_ALL: "" };
const test = (...files) => ["node", "--test", "--test-concurrency=1", ...files.map((f) => new URL(f, import.meta.url).pathname)];
const onDisplay = (cmd) => (needDisplay ? ["xvfb-run", "-a", ...cmd] : cmd);
const run = ([cmd, ...args], withEnv = env) => spawnSync(cmd, args, { stdio: "inherit", env: withEnv }).status ?? 1;

let status = run(onDisplay(test("./smoke.test.mjs")));

// The Advanced Test's run in the real program needs the built program and its engine.
if (existsSync(automationProgram) && existsSync(engineLauncher) && has("dbus-daemon")) {
  status = run(onDisplay(test("./advanced.e2e.test.mjs"))) || status;
} else {
  console.log("# end-to-end test in the real window skipped: build the program first (cmake --build build)");
}

if (!wholeProgram()) {
  console.log("# the program's end-to-end test skipped: its test build is not built (scripts/setup.sh)");
} else {
  // A session bus of its own with an unlocked keyring kept in a folder of its own (the saved
  // sign-in must not outlive the test), as the program's other tests have; one file at a time,
  // as each starts the stand-in on the test build's fixed port.
  for (const file of ["./quicktest.e2e.test.mjs", "./account.e2e.test.mjs", "./host.e2e.test.mjs"]) {
    const dirs = privateHome("vantrel-session", env);
    const session = [
      "dbus-run-session",
      "--",
      "sh",
      "-c",
      'command -v gnome-keyring-daemon >/dev/null && eval "$(printf test | gnome-keyring-daemon --unlock --components=secrets)" && export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK; exec "$@"',
      "sh",
      ...test(file),
    ];
    const inner = onDisplay(has("dbus-run-session") ? session : test(file));
    const ownNetwork = spawnSync("unshare", ["-rn", "true"]).status === 0 && has("ip");
    const cmd = ownNetwork ? ["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", ...inner] : inner;
    status = run(cmd, dirs.env) || status;
    dirs.remove();
  }
}
process.exit(status);
