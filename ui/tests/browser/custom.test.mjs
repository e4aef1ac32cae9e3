import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { ensureMountBuilt, MOUNT_DIST, openPage, useBrowser } from "./harness.mjs";
import { startedSnapshot } from "./quickFixtures.mjs";

ensureMountBuilt();
const browser = useBrowser();

const KEY = "vantrel.customServers";
const open = (config) => openPage(browser(), config, undefined, { dist: MOUNT_DIST, hash: "#custom", ready: ".custom" });
const text = (page) => page.evaluate(() => document.body.innerText);
const enabled = (page) => page.waitForFunction(() => !document.querySelector(".btn.start").disabled);
const stored = (page) => page.evaluate((k) => localStorage.getItem(k), KEY);

describe("Custom Server", () => {
  it("turns the three choices into options, starts trimmed, and remembers the server only after the start", async () => {
    const saved = [
      { host: "lab.local", port: "5202", label: "Lab switch" },
      { host: "bad.local", port: 5201, label: "" },
      { host: "nas.local", port: "5201", label: "" },
    ];
    const { page, context, problems } = await open({ snapshot: startedSnapshot(), localStorage: { [KEY]: JSON.stringify(saved) } });
    const chips = await page.locator(".custom-saved .chip").allInnerTexts();
    assert.deepEqual(chips, ["Lab switch", "nas.local"]);
    await page.waitForFunction(() => /-c <server> -p 5201 --json-stream --time 10 --reverse/.test(document.querySelector("[data-command]").textContent));
    assert.equal(await page.getByRole("button", { name: "Start Test" }).isDisabled(), true);

    await page.getByLabel("Server address").fill("  perf.example.org  ");
    await page.getByText("Both", { exact: true }).click();
    await page.getByText("UDP", { exact: true }).click();
    await page.getByLabel("Duration").selectOption("30");
    await page.getByLabel("Label (optional)").fill(" Office ");
    await page.waitForFunction(() => window.__fake.checks?.at(-1)?.options.values.udp === "true");
    assert.deepEqual((await page.evaluate(() => window.__fake.checks.at(-1))).options.values, { time: "30", bidir: "true", udp: "true" });
    await enabled(page);
    assert.equal(await page.getByRole("button", { name: "Copy command" }).count(), 1);
    await page.getByRole("button", { name: "Start Test" }).click();
    await page.waitForSelector('[data-phase="live"]');
    const request = await page.evaluate(() => window.__fake.started);
    assert.equal(request.mode, "custom");
    assert.deepEqual(request.options, { time: "30", bidir: "true", udp: "true" });
    assert.deepEqual(request.targets.map((t) => [t.id, t.host, t.port, t.label]), [["perf.example.org:5201", "perf.example.org", 5201, "Office"]]);
    assert.deepEqual(JSON.parse(await stored(page)), [
      { host: "perf.example.org", port: "5201", label: "Office" },
      { host: "lab.local", port: "5202", label: "Lab switch" },
      { host: "nas.local", port: "5201", label: "" },
    ]);
    await context.close();
    assert.deepEqual(problems, []);
  });

  it("shows a port problem at once and an address problem only once the field is left; a chip fills the form", async () => {
    const saved = [{ host: "lab.local", port: "5202", label: "Lab switch" }];
    const { page, context } = await open({ localStorage: { [KEY]: JSON.stringify(saved) } });
    await page.getByLabel("Port").fill("52a");
    await page.getByText("Port needs a whole number between 1 and 65535.").waitFor();
    await page.getByLabel("Port").fill("70000");
    await page.getByText("Port must be a number between 1 and 65535.").waitFor();
    assert.equal(await page.textContent("[data-command]"), "");
    assert.equal(await page.getByRole("button", { name: "Start Test" }).isDisabled(), true);
    await page.getByLabel("Port").fill("");
    await page.getByLabel("Server address").fill("-bad host");
    await page.waitForFunction(() => window.__fake.checks?.at(-1)?.host === "-bad host");
    await page.waitForFunction(() => /-p 5201/.test(document.querySelector("[data-command]").textContent));
    assert.doesNotMatch(await text(page), /Enter the address of the server/);
    await page.getByLabel("Label (optional)").focus();
    await page.getByText("Enter the address of the server: a name or IP address, with no spaces, and not starting with a dash.").waitFor();

    await page.getByRole("button", { name: "Lab switch" }).click();
    assert.equal(await page.getByLabel("Server address").inputValue(), "lab.local");
    assert.equal(await page.getByLabel("Port").inputValue(), "5202");
    assert.equal(await page.getByLabel("Label (optional)").inputValue(), "Lab switch");
    await enabled(page);
    await page.getByRole("button", { name: "More options" }).click();
    assert.equal(await page.evaluate(() => window.__moreOptions), 1);
    await context.close();
  });

  it("a refused start is said and forgets nothing new; unreadable storage gives no chips; an unreachable core is said", async () => {
    const refused = await open({
      startError: { kind: "alreadyRunning", message: "A test is already running." },
      localStorage: { [KEY]: "{broken" },
    });
    const { page } = refused;
    assert.equal(await page.locator(".custom-saved").count(), 0);
    await page.getByLabel("Server address").fill("perf.example.org");
    await enabled(page);
    await page.getByRole("button", { name: "Start Test" }).click();
    await page.getByText("The test could not start").waitFor();
    assert.match(await text(page), /A test is already running\./);
    assert.equal(await stored(page), "{broken");
    await enabled(page);
    await refused.context.close();

    const down = await open({ checkFails: true });
    await down.page.getByText("The address could not be checked").waitFor();
    assert.match(await text(down.page), /The app could not reach its measurement core\. Close and reopen the app, then try again\./);
    await down.page.getByLabel("Server address").fill("perf.example.org");
    await down.page.getByText("The address could not be checked").waitFor();
    assert.equal(await down.page.getByRole("button", { name: "Start Test" }).isDisabled(), true);
    await down.context.close();
  });
});
