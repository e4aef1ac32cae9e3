import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { ensureBuilt, openPage, useBrowser } from "./harness.mjs";

ensureBuilt();
const browser = useBrowser();

const ON = { enabled: true, currentVersion: "0.1.23", channel: "stable" };
const NOW = new Date("2026-12-01T12:00:00Z");
const optional = { version: "0.2.0", notes: "Faster charts.\nFewer clicks.", date: null, requiredBy: null };
const overdue = { ...optional, requiredBy: "2026-11-30T00:00:00Z" };

async function open(config) {
  const opened = await openPage(browser(), { updateStatus: ON, ...config }, undefined, { clock: { time: NOW } });
  return { ...opened, fake: (f) => opened.page.evaluate(f) };
}
const dialog = (page) => page.locator('[role="dialog"]');
const banner = (page) => page.getByRole("region", { name: "Update available" });
const checks = (page) => page.evaluate(() => window.__fake.updateChecks ?? 0);

describe("update screens", () => {
  it("a quiet check that finds an update opens the popup; Later hides it until the next check", async () => {
    const { page, problems } = await open({ updateChecks: [{ answer: optional }] });
    await page.clock.runFor(3900);
    assert.equal(await checks(page), 0);
    await page.clock.runFor(200);
    await dialog(page).waitFor();
    assert.equal(await dialog(page).locator("h2").innerText(), "Version 0.2.0 is available");
    assert.match(await dialog(page).innerText(), /Update now to get the latest improvements\. The app restarts by itself when it is done\./);
    assert.match(await dialog(page).innerText(), /What.s new\s+Faster charts\.\nFewer clicks\./);
    // Focus starts on the first button and Tab never leaves the popup.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Later");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Update now");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Later");
    assert.match(await banner(page).innerText(), /Version 0\.2\.0 is available\. Update now to get the latest improvements\./);

    await page.keyboard.press("Escape");
    assert.equal(await dialog(page).count(), 0);
    assert.equal(await banner(page).count(), 0);
    const entry = page.locator(".nav-update");
    assert.match(await entry.innerText(), /Update available\s+Version 0\.2\.0/);
    await entry.click();
    await dialog(page).waitFor();
    await dialog(page).getByRole("button", { name: "Later" }).click();

    await page.clock.runFor(6 * 60 * 60 * 1000);
    await dialog(page).waitFor();
    await banner(page).waitFor();
    assert.equal(await checks(page), 2);
    assert.deepEqual(problems, []);
  });

  it("an overdue required update cannot be put off and installs by itself once", async () => {
    const { page } = await open({
      updateChecks: [{ answer: overdue }],
      hold: ["install_update"],
    });
    await page.clock.runFor(4000);
    await dialog(page).waitFor();
    assert.equal(await dialog(page).locator("h2").innerText(), "Version 0.2.0 is required");
    assert.equal(await dialog(page).getByRole("button", { name: "Later" }).count(), 0);
    await page.waitForFunction(() => window.__fake.held.some((h) => h.cmd === "install_update"));
    await page.evaluate(() => {
      const held = window.__fake.held.find((h) => h.cmd === "install_update");
      window.__fake.channels.update = held.args.onProgress.__channel;
    });
    assert.match(await dialog(page).innerText(), /Starting the download…/);
    await page.evaluate(() => window.__fake.send("update", { kind: "downloading", received: 4200000, total: null }));
    await page.getByText("Downloading 4.2 MB…").first().waitFor();
    await page.evaluate(() => window.__fake.send("update", { kind: "downloading", received: 4200000, total: 12000000 }));
    await page.getByText("Downloading 4.2 of 12.0 MB…").first().waitFor();
    assert.equal(await dialog(page).getByRole("button", { name: "Hide" }).count(), 0);
    await page.keyboard.press("Escape");
    assert.equal(await dialog(page).count(), 1);

    await page.evaluate(() =>
      window.__fake.held
        .find((h) => h.cmd === "install_update")
        .fail({ kind: "updateFailed", message: "The update could not be installed: the package's signature does not match" }),
    );
    await dialog(page).getByRole("alert").waitFor();
    assert.match(await dialog(page).getByRole("alert").innerText(), /signature does not match/);
    assert.match(await dialog(page).innerText(), /This version is no longer supported\. Update now to keep testing\./);
    // The next check finds the same overdue update; nothing installs by itself again.
    await page.clock.runFor(6 * 60 * 60 * 1000);
    assert.equal(await checks(page), 2);
    assert.equal(await page.evaluate(() => window.__fake.held.filter((h) => h.cmd === "install_update").length), 1);
    await dialog(page).getByRole("button", { name: "Update now" }).click();
    await page.waitForFunction(() => window.__fake.held.filter((h) => h.cmd === "install_update").length === 2);
  });

  it("a required deadline ahead is counted down and then enforced", async () => {
    const ahead = { ...optional, requiredBy: "2026-12-01T13:00:00Z" };
    const { page } = await open({ updateChecks: [{ answer: ahead }], hold: ["install_update"] });
    await page.clock.runFor(4000);
    await dialog(page).waitFor();
    assert.match(await dialog(page).innerText(), /This update is required\. It installs by itself on .+; until then you can choose when\./);
    await dialog(page).getByRole("button", { name: "Later" }).click();
    assert.equal(await dialog(page).count(), 0);
    await page.clock.runFor(60 * 60 * 1000);
    await dialog(page).waitFor();
    assert.equal(await dialog(page).getByRole("button", { name: "Later" }).count(), 0);
    await page.waitForFunction(() => window.__fake.held.some((h) => h.cmd === "install_update"));
  });

  it("the card checks on request, says what it found and changes the channel", async () => {
    const { page } = await open({
      updateChecks: [{ error: { kind: "updateFailed", message: "Could not check for updates: the update feed answered 500 Internal Server Error" } }, { answer: null }, { answer: optional }],
    });
    // A quiet check that fails shows nothing.
    await page.clock.runFor(4000);
    await page.waitForFunction(() => window.__fake.updateChecks === 1);
    assert.equal(await dialog(page).count(), 0);
    assert.equal(await banner(page).count(), 0);
    assert.equal(await page.locator(".update-error").count(), 0);

    await page.click(".nav-account");
    const card = page.getByRole("region", { name: "App updates" });
    await card.waitFor();
    assert.match(await card.innerText(), /You have version 0\.1\.23\./);
    await card.getByRole("button", { name: "Check for updates" }).click();
    await card.getByText("You have the latest version.").waitFor();

    await card.getByLabel("Get").selectOption("preview");
    await card.getByText("Version 0.2.0 is available.").waitFor();
    assert.equal(await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === "set_update_channel").args.channel), "preview");
    assert.equal(await card.getByLabel("Get").inputValue(), "preview");
    assert.equal(await dialog(page).count(), 0);
    await card.getByRole("button", { name: "Update to 0.2.0" }).click();
    await page.waitForFunction(() => window.__fake.installs === 1);
  });

  it("a card check that fails shows the core's message", async () => {
    const { page } = await open({
      updateChecks: [{ error: { kind: "updateFailed", message: "Could not check for updates: timed out" } }],
    });
    await page.click(".nav-account");
    const card = page.getByRole("region", { name: "App updates" });
    await card.getByRole("button", { name: "Check for updates" }).click();
    await card.getByRole("alert").waitFor();
    assert.equal(await card.getByRole("alert").innerText(), "Could not check for updates: timed out");
  });

  it("a build that does not update itself shows only its version and never checks", async () => {
    const { page } = await open({ updateStatus: { ...ON, enabled: false } });
    await page.click(".nav-account");
    const card = page.getByRole("region", { name: "App updates" });
    await card.waitFor();
    assert.match(await card.innerText(), /^App updates\s+You have version 0\.1\.23\. This version does not update itself\.$/);
    await page.clock.runFor(7 * 60 * 60 * 1000);
    assert.equal(await checks(page), 0);
  });
});
