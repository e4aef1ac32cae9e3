import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { alwaysOn, hostConfig, hostEvent, hostSession, hostSnapshot, activeTest, NO_SERVICE } from "../fixtures.mjs";
import { ensureMountBuilt, MOUNT_DIST, openPage, useBrowser } from "./harness.mjs";

ensureMountBuilt();
const browser = useBrowser();

const HOSTING = ["host_addresses", "preview_server_command", "always_on_status", "enable_always_on", "start_server", "stop_server", "subscribe_server"];
const ADDRESSES = [
  { name: "eth0", address: "192.168.1.5" },
  { name: "wlan0", address: "10.0.0.7" },
];
const open = (config) =>
  openPage(browser(), { planned: HOSTING, hostAddresses: ADDRESSES, ...config }, undefined, {
    dist: MOUNT_DIST,
    hash: "#host",
    ready: ".host-setup, .host-running, .alert",
  });
const text = (page) => page.evaluate(() => document.querySelector(".content").innerText);
const fake = (page, key) => page.evaluate((k) => window.__fake[k], key);
/** Replays the server's events on the screen's subscription, as the core would. */
const replay = (page, events) => page.evaluate((evs) => evs.forEach((e) => window.__fake.send("host", e)), events);
const command = (page) => page.locator("[data-command]").textContent();
const listening = (lastSeq, over = {}) => hostSnapshot({ state: "listening", config: hostConfig(), lastSeq, ...over });
const toggle = (page) => page.getByRole("switch", { name: "Keep running after restarts", exact: true });

describe("Host a Server", () => {
  it("sets up an app-open server, follows a client's test live and stops it", async () => {
    const { page, context, problems } = await open({ hostSnapshots: [hostSnapshot()], alwaysOn: [NO_SERVICE] });
    await page.waitForSelector(".host-setup");
    assert.deepEqual(await page.getByLabel("Listen on").locator("option").allInnerTexts(), [
      "All networks", "eth0 (192.168.1.5)", "wlan0 (10.0.0.7)", "This computer only (127.0.0.1)",
    ]);
    await page.getByText(NO_SERVICE.unavailableReason).waitFor();
    assert.equal(await toggle(page).isDisabled(), true);
    assert.equal(await toggle(page).getAttribute("aria-checked"), "false");
    assert.equal(await toggle(page).innerText(), "Keep running after restarts\nOff");
    await page.waitForFunction(() => document.querySelector("[data-command]")?.textContent === "cmd: traffic-engine -s -p 5201 --json-stream");

    await page.getByLabel("Port").fill(" 6000 ");
    await page.getByLabel("Stop the server").selectOption({ label: "After 1 test" });
    await page.waitForFunction(() => /-p 6000 --json-stream -1$/.test(document.querySelector("[data-command]")?.textContent));
    await page.getByRole("button", { name: "Start Server" }).click();
    await page.waitForFunction(() => window.__fake.hostStarts?.length === 1);
    const config = hostConfig({ port: 6000, stopAfter: "oneTest" });
    assert.deepEqual(await fake(page, "hostStarts"), [config]);
    assert.equal(await fake(page, "alwaysOnStarts"), undefined);

    const events = hostSession({ config, seconds: 3, mbps: 94 });
    await replay(page, events.slice(0, 1));
    await page.getByRole("heading", { name: "Starting your server" }).waitFor();
    await page.getByText("Waiting for the server to be ready.").waitFor();
    await replay(page, events.slice(1, 2));
    await page.getByRole("heading", { name: "Your server is on" }).waitFor();
    await page.getByText("No test running. Start one from the other device, using port 6000.").waitFor();
    const shown = await text(page);
    assert.match(shown, /192\.168\.1\.5:6000/);
    assert.match(shown, /Also reachable at 10\.0\.0\.7:6000\./);
    assert.match(shown, /Closing the window keeps it running in the tray\. Choosing Exit from the tray stops it\./);
    assert.match(shown, /A firewall on this computer may be blocking port 6000/);
    assert.equal(await page.getByRole("button", { name: "Copy address" }).count(), 1);

    await replay(page, events.slice(2, -1));
    await page.getByText("Client 192.168.1.40 is sending").waitFor();
    assert.equal(await page.locator(".host-rate").textContent(), "94 Mbps received");
    assert.equal(await page.locator(".host-chart").getAttribute("aria-label"), "Throughput of the current test, latest 94 Mbps");
    assert.equal((await page.locator(".host-chart polyline").getAttribute("points")).split(" ").length, 3);
    assert.equal(await page.locator(".host-activity .pill").innerText(), "Test in progress");

    await replay(page, events.slice(-1));
    await page.getByText("Waiting for a test").waitFor();
    const row = await page.locator(".host-sessions tbody tr td").allInnerTexts();
    assert.deepEqual([row[0], ...row.slice(2)], ["192.168.1.40", "94 Mbps", "3 seconds", "Completed"]);
    assert.match(row[1], /^\d{1,2}:\d\d (AM|PM)$/);
    assert.equal(await page.locator(".host-chart").count(), 0);

    await page.getByRole("button", { name: "Stop Server" }).click();
    await page.waitForFunction(() => window.__fake.hostStops === 1);
    await replay(page, [hostEvent(events.length + 1, { stopped: { reason: "oneTestDone" } })]);
    await page.getByText("The server stopped after one test, as you asked.").waitFor();
    // The setup starts again from its defaults.
    assert.equal(await page.getByLabel("Port").inputValue(), "5201");
    await context.close();
    assert.deepEqual(problems, []);
  });

  it("with the background service, the switch starts on, sends a one-test choice as manual and hands the server over", async () => {
    const service = listening(40, { config: hostConfig({ port: 6000 }) });
    const { page, context, problems } = await open({
      hostSnapshots: [hostSnapshot(), service],
      alwaysOn: [alwaysOn(), alwaysOn(), alwaysOn({ serviceActive: true })],
    });
    await page.waitForSelector(".host-setup");
    await page.waitForFunction(() => document.querySelector('[role="switch"]')?.getAttribute("aria-checked") === "true");
    await page.getByText("The background service is already set up, so Start Server needs no permission prompt.", { exact: false }).waitFor();
    await page.waitForFunction(() => /--idle-timeout 600$/.test(document.querySelector("[data-command]")?.textContent));
    const stops = () => page.getByLabel("Stop the server").locator("option").allInnerTexts();
    assert.deepEqual(await stops(), ["When I stop it", "After 1 hour"]);
    await page.getByText("Closing the window or choosing Exit from the tray does not stop it.").waitFor();

    await toggle(page).click();
    assert.deepEqual(await stops(), ["When I stop it", "After 1 test", "After 1 hour"]);
    await page.getByText("Only while the app is open. The server ends when the app does.").waitFor();
    await page.getByLabel("Stop the server").selectOption({ label: "After 1 test" });
    await toggle(page).click();
    assert.equal(await page.getByLabel("Stop the server").inputValue(), "manual");
    await page.getByLabel("Port").fill("6000");
    await page.getByText("The system will ask for administrator permission again, to open port 6000 in the firewall, if one is active.", { exact: false }).waitFor();
    assert.match(await command(page), /^cmd: traffic-engine -s -p 6000 --json-stream --idle-timeout 600$/);

    await page.getByRole("button", { name: "Start Server" }).click();
    await page.getByRole("heading", { name: "Your server is on" }).waitFor();
    assert.deepEqual(await fake(page, "alwaysOnStarts"), [hostConfig({ port: 6000 })]);
    assert.equal(await fake(page, "hostStarts"), undefined);
    assert.equal(await fake(page, "hostSubscriptions"), 2);
    await page.getByText("Starts with this computer").waitFor();
    const shown = await text(page);
    assert.match(shown, /The server cannot answer while this computer is asleep\. It comes back when the computer wakes\. A test longer than 1 hour is cut off/);
    assert.match(shown, /Port 6000 is open in this computer's firewall, if one is active\./);
    assert.doesNotMatch(shown, /Closing the window keeps it running/);
    await context.close();
    assert.deepEqual(problems, []);
  });

  it("keeps Start off until the service has answered, and shows only the newest preview", async () => {
    const { page, context } = await open({ hostSnapshots: [hostSnapshot()], alwaysOn: [NO_SERVICE], hold: ["always_on_status", "preview_server_command"] });
    await page.waitForSelector(".host-setup");
    await page.getByText("Checking whether the background service is available…").waitFor();
    await page.getByLabel("Port").fill("6000");
    await page.getByLabel("Port").fill("6001");
    await page.waitForFunction(() => window.__fake.held.filter((h) => h.cmd === "preview_server_command").length === 3);
    assert.equal(await page.getByRole("button", { name: "Start Server" }).isDisabled(), true);
    // The newest answer comes first; the older two arrive after it and are dropped.
    await page.evaluate(() => {
      const previews = window.__fake.held.filter((h) => h.cmd === "preview_server_command");
      previews[2].answer();
      previews[0].answer();
      previews[1].answer();
    });
    await page.waitForFunction(() => window.__fake.previews?.length === 3);
    await page.getByText("cmd: traffic-engine -s -p 6001 --json-stream").waitFor();
    assert.equal(await command(page), "cmd: traffic-engine -s -p 6001 --json-stream");
    await page.getByLabel("Port").fill("65536");
    await page.getByText("Choose a port between 1 and 65535.").waitFor();
    assert.equal(await page.locator("[data-command]").count(), 0);
    await page.getByLabel("Port").fill("6001");
    await page.evaluate(() => window.__fake.held.find((h) => h.cmd === "always_on_status").answer());
    await page.waitForFunction(() => !document.querySelector(".host-actions .btn").disabled);
    await context.close();
  });

  it("a status that cannot be read leaves the switch off and starts an app-open server; a refused start is said", async () => {
    const { page, context } = await open({
      hostSnapshots: [hostSnapshot()],
      alwaysOnFails: true,
      hostStartError: { kind: "alreadyRunning", message: "A server is already running. Stop it before starting another." },
    });
    await page.getByText("Could not check whether the background service is available. For now the server would run only while the app is open.").waitFor();
    assert.equal(await toggle(page).isDisabled(), true);
    assert.equal(await toggle(page).getAttribute("aria-checked"), "false");
    await page.getByRole("button", { name: "Check again" }).click();
    await page.waitForFunction(() => window.__fake.statusCalls >= 2);
    await page.getByRole("button", { name: "Start Server" }).click();
    await page.getByText("The server could not start").waitFor();
    await page.getByText("A server is already running. Stop it before starting another.").waitFor();
    assert.deepEqual(await fake(page, "hostStarts"), [hostConfig()]);
    assert.equal(await fake(page, "alwaysOnStarts"), undefined);
    await context.close();
  });

  it("says why the last server failed, without the engine's name", async () => {
    const failed = hostSnapshot({ state: "failed", config: hostConfig(), failure: { engineUnavailable: { guidance: "Install iperf3 3.17 or later." } } });
    const { page, context } = await open({ hostSnapshots: [failed], alwaysOn: [NO_SERVICE] });
    await page.getByText("The test server could not be started").waitFor();
    await page.getByText("Install engine 3.17 or later.").waitFor();
    assert.doesNotMatch(await text(page), /iperf/i);
    await context.close();
  });

  it("a first follow that fails offers Try again; a server already on opens the running view", async () => {
    const { page, context } = await open({ hostSubscribeFailures: [1], hostSnapshots: [listening(3)], alwaysOn: [alwaysOn()] });
    await page.getByText("Host a Server is unavailable").waitFor();
    await page.getByText("The server's status could not be read.").waitFor();
    assert.equal(await page.locator(".host-setup, .host-running").count(), 0);
    await page.getByRole("button", { name: "Try again" }).click();
    await page.getByRole("heading", { name: "Your server is on" }).waitFor();
    await page.getByText("Closing the window keeps it running in the tray.", { exact: false }).waitFor();
    await context.close();
  });

  it("lost events follow again; when that fails the last state stays under a warning until Try again", async () => {
    const { page, context } = await open({
      hostSnapshots: [listening(5, { active: activeTest() }), listening(20)],
      hostSubscribeFailures: [2],
      alwaysOn: [alwaysOn()],
    });
    await page.getByText("Client 192.168.1.40 is sending").waitFor();
    await replay(page, [hostEvent(7, { warning: { message: "skipped one" } })]);
    await page.getByText("Lost contact with the server").waitFor();
    await page.getByText("What is shown here may be out of date.").waitFor();
    assert.match(await text(page), /Client 192\.168\.1\.40 is sending/);
    assert.doesNotMatch(await text(page), /skipped one/);
    assert.equal(await fake(page, "hostSubscriptions"), 2);
    await page.getByRole("button", { name: "Try again" }).click();
    await page.getByText("No test running.", { exact: false }).waitFor();
    assert.equal(await page.getByText("Lost contact with the server").count(), 0);
    await context.close();
  });

  it("a server on this computer only has no address box; restarts, warnings and a refused stop are said as text", async () => {
    const local = listening(2, { config: hostConfig({ bindAddress: "127.0.0.1" }), active: activeTest({ client: "<img src=x onerror=window.__owned=1>" }) });
    const { page, context } = await open({
      hostSnapshots: [local],
      alwaysOn: [alwaysOn()],
      hostStopError: { kind: "hostUnavailable", message: "The iperf3 server did not stop." },
    });
    await page.getByText("This server listens on this computer only, so no other device can reach it. Use Custom Server here and enter 127.0.0.1:5201.").waitFor();
    assert.equal(await page.locator(".address-box").count(), 0);
    assert.match(await text(page), /Client <img src=x onerror=window\.__owned=1> is sending/);
    await replay(page, [
      hostEvent(3, { warning: { message: "<b>Protection</b> is unavailable." } }),
      hostEvent(4, { restarting: { attempt: 1, delayMs: 1000, reason: "ended" } }),
    ]);
    await page.getByRole("heading", { name: "Restarting your server" }).waitFor();
    await page.getByText("The server ended unexpectedly and is being started again. Restarts so far: 1.").waitFor();
    await page.getByText("<b>Protection</b> is unavailable.").waitFor();
    assert.equal(await page.locator(".host-activity .pill").innerText(), "Restarting");
    await page.getByRole("button", { name: "Stop Server" }).click();
    await page.getByText("The server could not be stopped").waitFor();
    await page.getByText("The engine server did not stop.").waitFor();
    assert.equal(await page.locator(".content img, .content b").count(), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await context.close();
  });
});
