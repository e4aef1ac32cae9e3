import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ensureBuilt, launch, openPage } from "./harness.mjs";
import { fullRun, runs, storedRun } from "./historyFixtures.mjs";

ensureBuilt();
let browser;
const scratch = mkdtempSync(join(tmpdir(), "vantrel-report-"));
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

async function openHistory(config) {
  const opened = await openPage(browser, config);
  await opened.page.click('[data-route="history"]');
  return opened;
}
const rowIds = (page) => page.$$eval("tbody tr", (trs) => trs.map((tr) => tr.dataset.run));
const text = (page) => page.evaluate(() => document.body.innerText);

// The report commands are not in the core's table yet: the test answers them on the raw bridge.
async function catchReportCommands(page) {
  await page.evaluate(() => {
    const handler = window.webkit.messageHandlers.vantrel;
    const post = handler.postMessage.bind(handler);
    window.__reports = [];
    handler.postMessage = (t) => {
      const m = JSON.parse(t);
      if (m.cmd !== "save_report" && m.cmd !== "email_report") return post(t);
      window.__reports.push({ id: m.id, cmd: m.cmd, args: JSON.parse(m.args) });
    };
  });
}
async function nextReportCommand(page, count) {
  await page.waitForFunction((n) => window.__reports.length >= n, count);
  return page.evaluate((n) => window.__reports[n - 1], count);
}
const answer = (page, cmd, ok, value) =>
  page.evaluate(([c, o, v]) => window.__VANTREL_INTERNAL__.settle(c.id, o, v), [cmd, ok, value]);

function readPdf(bytes, name) {
  const file = join(scratch, name);
  writeFileSync(file, Buffer.from(bytes));
  const info = Object.fromEntries(
    execFileSync("pdfinfo", [file], { encoding: "utf8" })
      .split("\n")
      .filter((l) => l.includes(":"))
      .map((l) => [l.slice(0, l.indexOf(":")), l.slice(l.indexOf(":") + 1).trim()]),
  );
  const pages = Number(info.Pages);
  const page = (n) => execFileSync("pdftotext", ["-layout", "-f", String(n), "-l", String(n), file, "-"], { encoding: "utf8" });
  // Colour images only; their alpha channels are listed as soft masks beside them.
  const images = execFileSync("pdfimages", ["-list", file], { encoding: "utf8" })
    .trim().split("\n").slice(2).filter((l) => l.trim().split(/\s+/)[2] === "image");
  return { info, pages, page, images, all: Array.from({ length: pages }, (_, i) => page(i + 1)).join("\f") };
}

describe("History", () => {
  it("lists pages of 50 newest first, appends older pages once and survives a failed page", async () => {
    const { page, problems } = await openHistory({ history: runs(120), listRunsFailures: 0 });
    await page.getByRole("heading", { name: "History" }).waitFor();
    assert.match(await text(page), /Saved on this computer only\. Opening a result shows the full test\./);
    await page.waitForSelector("tbody tr");
    assert.equal((await rowIds(page)).length, 50);
    const first = await page.$$eval("tbody tr:first-child td", (tds) => tds.map((td) => td.innerText.trim()));
    assert.deepEqual(first.slice(0, 5), ["Good", "Frankfurt, DE", "90 Mbps", "42 Mbps", "18 ms"]);
    const view = page.getByRole("button", { name: /^View result: Frankfurt, DE, / }).first();
    assert.ok(await view.isVisible());

    const older = page.getByRole("button", { name: "Show older results" });
    await older.click();
    await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 100);
    await older.click();
    await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 120);
    const ids = await rowIds(page);
    assert.equal(new Set(ids).size, 120);
    assert.deepEqual(ids.slice(48, 52), ["run-048", "run-049", "run-050", "run-051"]);
    assert.equal(await page.getByRole("button", { name: "Show older results" }).count(), 0);
    const cursors = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "list_runs").map((c) => c.args));
    assert.deepEqual(cursors.map((a) => [a.cursor?.id ?? null, a.limit]), [[null, 50], ["run-049", 50], ["run-099", 50]]);
    assert.deepEqual(problems, []);
  });

  it("an older page that fails keeps the list and can be asked again; exactly 50 runs offer no older page", async () => {
    const { page } = await openHistory({ history: runs(60), hold: ["list_runs"] });
    await page.waitForFunction(() => window.__fake.held.length === 1);
    assert.match(await text(page), /Loading your results…/);
    await page.evaluate(() => window.__fake.held.shift().answer());
    await page.getByRole("button", { name: "Show older results" }).click();
    const busy = page.getByRole("button", { name: "Loading…" });
    assert.ok(await busy.isDisabled());
    await page.evaluate(() =>
      window.__fake.held.shift().fail({ kind: "storeError", message: "The history file could not be read." }),
    );
    await page.getByText("Older results could not be loaded: The history file could not be read.").waitFor();
    assert.equal((await rowIds(page)).length, 50);
    await page.getByRole("button", { name: "Show older results" }).click();
    await page.waitForFunction(() => window.__fake.held.length === 1);
    await page.evaluate(() => window.__fake.held.shift().answer());
    await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 60);

    const exact = await openHistory({ history: runs(50) });
    await exact.page.waitForSelector("tbody tr");
    assert.equal((await rowIds(exact.page)).length, 50);
    assert.equal(await exact.page.getByRole("button", { name: "Show older results" }).count(), 0);
  });

  it("an empty history says so; a failed first page offers Try again", async () => {
    const empty = await openHistory({ history: [] });
    await empty.page.getByRole("heading", { name: "No results yet" }).waitFor();
    assert.match(await text(empty.page), /Run a test and it will appear here\. Results stay on this computer unless you turn on an account\./);
    assert.equal(await empty.page.$$eval(".history-empty svg", (s) => s[0].getAttribute("width")), "26");

    const { page } = await openHistory({ history: runs(3), listRunsFailures: 1 });
    await page.getByRole("alert").filter({ hasText: "History could not be read" }).waitFor();
    assert.match(await text(page), /The history file could not be read\./);
    await page.getByRole("button", { name: "Try again" }).click();
    await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 3);
    assert.equal(await page.getByText("History could not be read").count(), 0);
  });

  it("opens a stored run in the result view, drops a superseded answer and returns to the list as it was", async () => {
    const list = [storedRun(0), storedRun(1, { state: "failed", verdict: null, metrics: null, failure: "serverBusy" }), storedRun(2)];
    const stored = { "run-000": fullRun("run-000"), "run-001": list[1] };
    const { page, problems } = await openHistory({ history: list, stored, hold: ["get_run"] });
    await page.waitForSelector("tbody tr");
    const views = page.getByRole("button", { name: /^View result:/ });
    await views.nth(0).click();
    assert.match(await text(page), /Opening the result…/);
    await views.nth(1).click();
    // the earlier open answers last, and is dropped
    await page.waitForFunction(() => window.__fake.held.length === 2);
    await page.evaluate(() => window.__fake.held[1].answer());
    await page.getByRole("heading", { name: "The test did not finish" }).waitFor();
    await page.evaluate(() => window.__fake.held[0].answer());
    await new Promise((r) => setTimeout(r, 50));
    assert.match(await text(page), /That server is busy/);
    assert.equal(await page.locator('[data-result="full"]').count(), 0);

    await page.getByRole("button", { name: "Back to History" }).click();
    await page.waitForSelector("tbody tr");
    assert.deepEqual(await rowIds(page), ["run-000", "run-001", "run-002"]);

    // returning before an answer arrives leaves nothing opened; a deleted run says so
    await views.nth(0).click();
    await page.waitForFunction(() => window.__fake.held.length === 3);
    await page.evaluate(() => window.__fake.held[2].answer());
    await page.locator('[data-result="full"]').waitFor();
    assert.doesNotMatch(await text(page), /Just now/);
    await page.getByRole("button", { name: "Back to History" }).click();
    await views.nth(2).click();
    await page.waitForFunction(() => window.__fake.held.length === 4);
    await page.evaluate(() => window.__fake.held[3].answer());
    await page.getByText("It is no longer stored on this computer.").waitFor();
    assert.match(await text(page), /That result could not be opened/);
    assert.equal((await rowIds(page)).length, 3);
    assert.deepEqual(problems, []);
  });
});

describe("Reports from a stored result", () => {
  it("Export PDF hands the core an A4 report with its title, figures, graphs, route and page numbers", async () => {
    const run = fullRun("run-000", { hopCount: 40, reached: false });
    const { page, problems, assets } = await openHistory({ history: [storedRun(0)], stored: { "run-000": run } });
    await page.getByRole("button", { name: /^View result:/ }).click();
    await page.locator('[data-report-chart="Speed during the test"] canvas').waitFor();
    await page.locator('[data-report-chart="Stability during the test"] canvas').waitFor();
    await catchReportCommands(page);
    const pdfWriter = () => assets.some((a) => /\/buildPdf-[\w-]+\.js$/.test(a));
    assert.equal(pdfWriter(), false, "the PDF writer loads only when an export starts");

    const exportButton = page.getByRole("button", { name: "Export PDF" });
    await exportButton.click();
    const save = await nextReportCommand(page, 1);
    assert.equal(save.cmd, "save_report");
    assert.equal(save.args.id, "run-000");
    assert.equal(pdfWriter(), true);
    assert.equal(await page.getByRole("button", { name: "Preparing PDF…" }).isDisabled(), true);
    await answer(page, save, true, "/home/me/Documents/traffic-report.pdf");
    await page.getByText("Saved to /home/me/Documents/traffic-report.pdf").waitFor();

    const pdf = readPdf(save.args.pdf, "stored.pdf");
    assert.equal(pdf.info.Title, "Network test report - Your connection to Frankfurt, DE looks good.");
    assert.equal(pdf.info.Creator, "Sorvik - Orbelen Bandwidth Generator");
    assert.equal(pdf.info.Author, "Sorvik - Orbelen Bandwidth Generator");
    assert.match(pdf.info["Page size"], /^595\.28 x 841\.89 pts \(A4\)/);
    assert.ok(pdf.pages >= 2, `a 40-hop route runs over ${pdf.pages} page(s)`);
    // both graphs, as drawn on screen
    assert.equal(pdf.images.length, 2);

    const first = pdf.page(1);
    assert.match(first, /Sorvik - Orbelen Bandwidth Generator\s+Network test report/);
    assert.match(first, /GOOD/);
    assert.match(first, /Your connection to Frankfurt, DE looks good\./);
    for (const row of [/Download\s+94 Mbps/, /Upload\s+42 Mbps/, /Latency\s+18 ms/, /Jitter\s+1\.2 ms/, /Packet loss\s+0\.10%/, /Verdict\s+Good/])
      assert.match(pdf.all, row);
    assert.match(pdf.all, /Speed during the test/);
    assert.match(pdf.all, /Stability during the test/);
    assert.match(pdf.all, /Test details/);
    assert.match(pdf.all, /Date and time\s+\d{1,2} [A-Z][a-z]{2} 2026, \d\d:\d\d/);
    assert.match(pdf.all, /Server\s+fra1\.example\.net, port 5201/);
    assert.match(pdf.all, /Detailed figures/);
    assert.match(pdf.all, /THROUGHPUT/);
    assert.match(pdf.all, /Route to the server/);
    assert.match(pdf.all, /The route was followed for 40 hops\./);
    assert.match(pdf.all, /1\. +gateway\.lan \(10\.0\.0\.1\)\s+2\.0 ms/);
    assert.match(pdf.all, /3\. +No answer\s+—/);
    assert.match(pdf.all, /5\. +10\.0\.4\.1\s+40 ms \(\+35 ms\)/);
    assert.match(pdf.all, /6\. +10\.0\.5\.1\s+7\.0 ms \(33% no answer\)/);
    assert.match(pdf.all, /…\s+Routers that did not answer\s+—/);
    assert.match(pdf.all, /Frankfurt, DE\s+18 ms \(measured during the test\)/);
    assert.match(pdf.all, /Routers often answer these checks slowly/);
    // every hop row whole on one page, every page counted against the final number
    for (let ttl = 1; ttl <= 40; ttl++) assert.match(pdf.all, new RegExp(`\\n\\s*${ttl}\\. +\\S.*\\S\\s+(—|[\\d.]+ ms)`));
    for (let n = 1; n <= pdf.pages; n++) {
      const p = pdf.page(n);
      assert.match(p, new RegExp(`Page ${n} of ${pdf.pages}`));
      assert.match(p, /Sorvik - Orbelen Bandwidth Generator · Generated \d{1,2} [A-Z][a-z]{2} \d{4}, \d\d:\d\d/);
    }

    // a cancelled dialog says nothing
    await exportButton.click();
    const again = await nextReportCommand(page, 2);
    await answer(page, again, true, null);
    await page.getByRole("button", { name: "Export PDF" }).waitFor();
    assert.equal(await page.getByText(/^Saved to/).count(), 0);
    assert.deepEqual(problems, []);
  });

  it("Email report checks the addresses, remembers them and shows the core's answer", async () => {
    const { page, problems } = await openHistory({ history: [storedRun(0)], stored: { "run-000": fullRun("run-000") } });
    await page.getByRole("button", { name: /^View result:/ }).click();
    await page.locator('[data-report-chart="Speed during the test"] canvas').waitFor();
    await catchReportCommands(page);

    const email = page.getByRole("button", { name: "Email report" });
    await email.click();
    const form = page.getByRole("form", { name: "Email the report" });
    const field = page.getByLabel("Send the report to");
    assert.equal(await field.evaluate((e) => e === document.activeElement), true);
    await page.getByRole("button", { name: "Open in email app" }).click();
    await form.getByText("Add at least one email address.").waitFor();
    await field.fill("ana@example.org; nope@");
    await page.getByRole("button", { name: "Open in email app" }).click();
    await form.getByText('"nope@" is not an email address.').waitFor();
    assert.equal(await page.evaluate(() => window.__reports.length), 0);

    await field.fill("ana@example.org; bo@example.net");
    await page.getByRole("button", { name: "Open in email app" }).click();
    const sent = await nextReportCommand(page, 1);
    assert.equal(sent.cmd, "email_report");
    assert.deepEqual(sent.args.to, ["ana@example.org", "bo@example.net"]);
    assert.match(sent.args.subject, /^Network test report: Good · Frankfurt, DE · \d{1,2} [A-Z][a-z]{2} 2026, \d\d:\d\d$/);
    assert.match(sent.args.body, /^Your connection to Frankfurt, DE looks good\.\n/);
    assert.match(sent.args.body, /\nSent from Sorvik - Orbelen Bandwidth Generator$/);
    assert.equal(Buffer.from(sent.args.pdf.slice(0, 5)).toString(), "%PDF-");
    assert.equal(await page.getByRole("button", { name: "Opening email…" }).isDisabled(), true);
    await answer(page, sent, false, { kind: "invalidRecipients", message: '"bo@example.net" is not an email address.' });
    await page.getByRole("alert").filter({ hasText: '"bo@example.net" is not an email address.' }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("report-recipients")), '["ana@example.org","bo@example.net"]');

    // the form opens with the remembered list; a second press closes it without sending
    await email.click();
    assert.equal(await field.inputValue(), "ana@example.org, bo@example.net");
    await email.click();
    assert.equal(await form.count(), 0);
    await email.click();
    await page.getByRole("button", { name: "Open in email app" }).click();
    const second = await nextReportCommand(page, 2);
    await answer(page, second, true, { outcome: "attachManually", path: "/home/me/Documents/Reports/r.pdf" });
    await page.getByRole("status").filter({ hasText: "The report is saved at /home/me/Documents/Reports/r.pdf" }).waitFor();
    assert.deepEqual(problems, []);
  });
});
