import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, it } from "node:test";
import { ensureMountBuilt, MOUNT_DIST, openPage, useBrowser } from "./harness.mjs";
import { serverList, startedSnapshot } from "./quickFixtures.mjs";

// The registry's rows as the page carries them (generated from the core's registry).
const REGISTRY = readFileSync(resolve(import.meta.dirname, "../../bindings/options.ts"), "utf8")
  .split("\n")
  .filter((l) => l.trim().startsWith('{"id":'))
  .map((l) => JSON.parse(l.trim().replace(/,$/, "")));
const AUTH = ["username", "password", "rsa-public-key-path", "use-pkcs1-padding"];
const onLinux = REGISTRY.filter((o) => o.platforms.includes("linux"));
const groupsOf = (rows) => new Set(rows.map((o) => o.group)).size;

ensureMountBuilt();
const browser = useBrowser();

const open = (config) => openPage(browser(), config, undefined, { dist: MOUNT_DIST, hash: "#advanced", ready: ".advanced" });
const text = (page) => page.evaluate(() => document.body.innerText);
const row = (page, id) => page.locator(`[data-option="${id}"]`);
const lastCheck = (page) => page.evaluate(() => window.__fake.checks.at(-1));
const startPressable = (page) => page.getByRole("button", { name: "Start Test" }).getAttribute("aria-disabled");

describe("Advanced Test", () => {
  it("counts what this system offers, starts on the own server when told, and words the core's refusals", async () => {
    const { page, context, problems } = await open({
      serverList,
      snapshot: startedSnapshot(),
      checkRules: [
        { key: "title", value: "clash", error: { kind: "conflict", a: "window", b: "title" } },
        { key: "interval", value: "99", error: { kind: "outOfRange", id: "interval" } },
      ],
    });
    const publicCount = onLinux.filter((o) => o.id !== "host" && o.id !== "port" && !AUTH.includes(o.id));
    await page.getByText(`${publicCount.length} options in ${groupsOf(publicCount) + 1} groups`).waitFor();
    // the public source checks the first server it will try (a check may come before the list is in)
    await page.waitForFunction(() => /\.example\.net$/.test(window.__fake.checks?.at(-1)?.host ?? ""));
    assert.match((await lastCheck(page)).host, /\.example\.net$/);
    assert.equal(await page.locator('[data-option="password"]').count(), 0);

    await page.getByText("My own server").click();
    await page.getByText(`${onLinux.length} options in ${groupsOf(onLinux)} groups`).waitFor();
    assert.equal(await row(page, "direction").locator("select").inputValue(), "bidir");
    assert.match(await row(page, "direction").innerText(), /--bidir/);
    // an empty address is not called wrong while it is being typed; Start says it
    await page.waitForFunction(() => window.__fake.checks.at(-1).host === "");
    assert.equal(await startPressable(page), "true");
    assert.doesNotMatch(await text(page), /Enter the address of the server/);
    await page.getByRole("button", { name: "Start Test" }).click({ force: true });
    await row(page, "host").getByText("Enter the address of the server: a name or IP address, with no spaces, and not starting with a dash.").waitFor();
    assert.equal(await page.evaluate(() => window.__fake.started), undefined);

    await row(page, "host").locator("input").fill("lab.example");
    await page.waitForFunction(() => document.querySelector(".btn.start").getAttribute("aria-disabled") === "false");
    assert.doesNotMatch(await text(page), /Enter the address/);
    assert.equal(await page.textContent("[data-command]"), "traffic-engine -c lab.example -p 5201 --json-stream --bidir");

    // choices keep refused pairs out of the form
    await row(page, "direction").locator("select").selectOption("reverse");
    await row(page, "ip-version").locator("select").selectOption("ipv4");
    await row(page, "ip-version").locator("select").selectOption("ipv6");
    await row(page, "limit").locator("select").selectOption("bytes");
    await row(page, "limit").locator("input").fill("500M");
    await page.waitForFunction(() => window.__fake.checks.at(-1).options.values.bytes === "500M");
    assert.deepEqual((await lastCheck(page)).options.values, { reverse: "true", ipv6: "true", bytes: "500M" });

    // a conflict marks both rows and holds the folded group open; Start stays off
    assert.equal(await page.locator('[data-group="output"] .adv-fields').count(), 0);
    await page.getByRole("button", { name: /Output/ }).click();
    await row(page, "title").locator("input").fill("clash");
    await page.getByRole("button", { name: /Output/ }).click();
    await row(page, "window").getByText("Socket buffer / window and Line prefix cannot be used together. Turn one of them off.").waitFor();
    assert.match(await row(page, "title").innerText(), /Part of the problem described under Socket buffer \/ window\./);
    assert.match(await text(page), /Fix the marked option to start the test\./);
    assert.equal(await startPressable(page), "true");
    // the command box keeps the last command while the refusal has none
    assert.equal(await page.textContent("[data-command]"), "");
    await row(page, "title").locator("input").fill("");
    // the problem gone, the group folds again as the person left it
    await page.waitForFunction(() => !document.querySelector('[data-group="output"] .adv-fields'));
    await page.getByRole("button", { name: /Output/ }).click();
    await row(page, "interval").locator("input").fill("99");
    await row(page, "interval").getByText("Report interval (s) must be a number between 0.1 and 60.").waitFor();
    await row(page, "interval").locator("input").fill("");
    await page.waitForFunction(() => document.querySelector(".btn.start").getAttribute("aria-disabled") === "false");

    // the password reaches the request only, beside the options
    await page.getByRole("button", { name: /Security/ }).click();
    await row(page, "password").locator("input").fill("hunter2-secret");
    await row(page, "parallel").locator("input").fill("2");
    await page.waitForFunction(() => /-P|--parallel/.test(document.querySelector("[data-command]").textContent));
    await page.waitForFunction(() => document.querySelector(".btn.start").getAttribute("aria-disabled") === "false");
    await page.getByRole("button", { name: "Start Test" }).click();
    await page.waitForSelector('[data-phase="live"]');
    const request = await page.evaluate(() => window.__fake.started);
    assert.equal(request.mode, "advanced");
    assert.equal(request.password, "hunter2-secret");
    assert.deepEqual(request.options, { reverse: "true", ipv6: "true", bytes: "500M", parallel: "2" });
    assert.deepEqual(request.targets.map((t) => [t.id, t.provenance]), [["lab.example:5201", "userSupplied"]]);
    const everything = await page.evaluate(() => JSON.stringify([window.__fake.checks, { ...localStorage }, document.body.innerText]));
    assert.doesNotMatch(everything, /hunter2/);
    await context.close();
    assert.deepEqual(problems, []);
  });

  it("warns where a listing leaves an option out, never blocking it; a public start sends no sign-in", async () => {
    const noUdp = { ...serverList.servers[3], listedOptions: "-R", listedSupport: { reverse: "listed", udp: "notListed" } };
    const servers = [serverList.servers[0], serverList.servers[1], serverList.servers[2], noUdp];
    const { page, context, problems } = await open({ serverList: { ...serverList, servers }, snapshot: startedSnapshot() });
    await page.waitForFunction(() => window.__fake.checks?.length > 0);
    await page.getByText("My own server").click();
    await row(page, "host").locator("input").fill("ZRH.example.net");
    await row(page, "protocol").locator("select").selectOption("udp");
    await row(page, "protocol").getByText("This server doesn't list UDP support, so the test may fail or show heavy loss.").waitFor();
    await page.waitForFunction(() => document.querySelector(".btn.start").getAttribute("aria-disabled") === "false");

    // back to public: the Zürich location alone lacks UDP, so it is not among the targets
    await page.getByRole("button", { name: /Security/ }).click();
    await row(page, "username").locator("input").fill("me");
    await page.getByText("Public server").click();
    await page.getByRole("button", { name: /Test location/ }).waitFor();
    await page.waitForFunction(() => window.__fake.checks.at(-1).host !== "ZRH.example.net");
    assert.equal((await lastCheck(page)).options.values.username, undefined);
    await page.waitForFunction(() => document.querySelector(".btn.start").getAttribute("aria-disabled") === "false");
    await page.getByRole("button", { name: /Test location/ }).click();
    await page.getByRole("option", { name: /Automatic/ }).click();
    await page.waitForFunction(() => document.querySelector(".btn.start").getAttribute("aria-disabled") === "false");
    await page.getByRole("button", { name: "Start Test" }).click();
    await page.waitForSelector('[data-phase="live"]');
    const request = await page.evaluate(() => window.__fake.started);
    assert.equal(request.automatic, true);
    assert.deepEqual(request.targets.map((t) => t.id), ["fra-1", "fra-2", "dxb-1"]);
    assert.deepEqual(request.options, { udp: "true", bidir: "true" });
    assert.equal(request.password, null);
    await context.close();
    assert.deepEqual(problems, []);
  });

  it("on a system without SCTP the protocol list offers TCP and UDP only; a refused option is unavailable on this computer", async () => {
    const { page, context } = await open({
      serverList,
      platform: "windows",
      checkRules: [{ key: "title", value: "x", error: { kind: "unsupported", id: "title" } }],
    });
    await page.getByText("My own server").click();
    const own = REGISTRY.filter((o) => o.platforms.includes("windows"));
    await page.getByText(`${own.length} options in ${groupsOf(own)} groups`).waitFor();
    assert.deepEqual(await row(page, "protocol").locator("option").allInnerTexts(), ["TCP", "UDP"]);
    await page.getByRole("button", { name: "Expand all" }).click();
    assert.equal(await page.locator('[data-option="fq-rate"], [data-option="bind-dev"]').count(), 0);
    assert.match(await row(page, "sctp-bind").count().then(String), /^0$/);
    await row(page, "title").locator("input").fill("x");
    await row(page, "title").getByText("Line prefix is not available on this computer. Clear it to continue.").waitFor();
    await context.close();
  });

  it("without a list or a platform it turns to the own server, shows every option and says when it cannot check", async () => {
    const { page, context } = await open({ listFailures: 1, platformFails: true, checkFails: true });
    await page.getByText(`${REGISTRY.length} options in ${groupsOf(REGISTRY)} groups`).waitFor();
    await page.getByText("The options could not be checked").waitFor();
    assert.match(await text(page), /The app could not reach its measurement core\. Close and reopen the app, then try again\./);
    assert.equal(await startPressable(page), "true");
    await page.getByText("Public server").click();
    await page.getByText("The public server list could not be loaded. Use your own server, or try again later.").waitFor();
    await context.close();
  });
});
