import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { privateHome } from "./home.mjs";
import { byText, choose, listedServer, outsideWorld, until as untilIn } from "./outsideWorld.mjs";
import { startDriver } from "./webdriver.mjs";
import { wholeProgram } from "./wholeProgram.mjs";

const { program: PROGRAM } = wholeProgram();

// The account in the program's own window against the service stand-in, with the saved sign-in
// in the session's Secret Service: an account made with its e-mailed code, a sign-in with a
// two-step code that is still there after the program starts again, and a sign-in that expired,
// renewed from the test screen's prompt, after which a test runs.
const dirs = privateHome("vantrel-account-e2e");
const { env } = dirs;
const world = outsideWorld(dirs.home);
let driver;
let standin;
const until = (condition, what, ms) => untilIn(driver, condition, what, ms);
const bodyHas = (re) => `() => ${re}.test(document.body.innerText)`;
// The page has taken the served frame over once the Start button is live.
const opened = `() => /How is your connection\\?/.test(document.body.innerText) && !document.querySelector(".btn.start").disabled`;

const field = (label) => driver.find(`//input[@id=//label[normalize-space(.)=${JSON.stringify(label)}]/@for]`);
async function fill(label, text) {
  await driver.type(await field(label), text);
}
const press = async (text) => driver.click(await driver.find(byText("button", text)));

/**
 * Quits the program through its own quit and starts it again once its single-instance lock is
 * free: the last renewed sign-in is saved by then, and the next start is a new one.
 */
async function restart() {
  await driver.quit({ ended: dirs.programEnded });
  driver = await startDriver({ binary: PROGRAM, env });
  await until(opened, "the program is open again");
}

async function openAccount() {
  await driver.click(await driver.find(`//nav//button[contains(@class,"nav-account")]`));
  await until(`() => document.querySelector('[data-screen="account"]') && !/Loading…/.test(document.body.innerText)`, "the Account page is open");
}

async function signInWithCode(email) {
  await until(`() => document.getElementById("auth-email")`, "the sign-in form shows");
  await fill("Email", email);
  await fill("Password", "correct horse");
  await press("Sign in");
  await until(bodyHas(/Enter your code/), "the code step shows");
  await fill("Authentication code", "123456");
  await press("Verify");
}

before(async () => {
  standin = await world.startStandIn();
  const port = await world.startEngineServer();
  const list = { servers: [listedServer("par", port, "Paris", "FR")], lastUpdatedAt: "2001-01-01T00:00:00Z", source: "network" };
  for (let i = 0; i < 4; i++) await standin.command({ op: "push", method: "GET", path: "/v1/servers", body: JSON.stringify(list) });
  // Every access token is spent at once, so each call that needs one renews the sign-in first.
  await standin.command({ op: "expires_in", seconds: 0 });
  driver = await startDriver({ binary: PROGRAM, env });
  await until(opened, "the program opens");
});

after(async () => {
  await driver?.quit({ ended: dirs.programEnded });
  world.stopAll();
  dirs.remove();
});

describe("the account in the program's window", () => {
  it("signs up with the e-mailed code, signs in with a two-step code, and is still signed in after a restart", { timeout: 120_000 }, async () => {
    await openAccount();
    await press("Create an account");
    await until(bodyHas(/Create your account/), "the create form shows");
    await fill("Your name", "Nia");
    await fill("Email", "nia@example.com");
    await fill("Password", "a long password");
    await press("Create account");
    await until(bodyHas(/We've sent a 6-digit code to nia@example\.com/), "the confirmation step shows");
    const { code } = await standin.command({ op: "mail", email: "nia@example.com" });
    assert.match(code, /^\d{6}$/);
    await fill("Code from the email", code);
    await press("Confirm and create account");
    await until(`() => document.querySelector('.nav-account[aria-label="Account: Nia, nia@example.com"]') && /Signed in as/.test(document.body.innerText)`, "Nia is signed in");

    await press("Sign out");
    await until(`() => document.querySelector('.nav-account[aria-label="Account"]') && /Create an account/.test(document.body.innerText)`, "signed out");
    await press("Sign in");
    await signInWithCode("mfa@example.com");
    await until(`() => document.querySelector('.nav-account[aria-label="Account: Mo, mfa@example.com"]') && /Signed in as/.test(document.body.innerText)`, "Mo is signed in");

    await restart();
    await until(`() => document.querySelector('.nav-account[aria-label="Account: Mo, mfa@example.com"]')`, "the sidebar names Mo after the restart");
    await openAccount();
    await until(bodyHas(/On\. Signing in asks for a code from your authenticator app/), "the saved sign-in reaches the service");
  });

  it("an expired sign-in is renewed from the test screen's prompt, and a test then runs", { timeout: 180_000 }, async () => {
    // The service stops honouring the saved sign-in; the next call that needs it finds out.
    await standin.command({ op: "revoke_refresh" });
    await driver.click(await driver.find(`//nav//button[@data-route="history"]`));
    await openAccount();
    await until(bodyHas(/Your sign-in has expired\. Sign in again\./), "the renewal is refused");

    await driver.click(await driver.find(`//nav//button[@data-route="quick-test"]`));
    await until(`() => /Sign in again to start a test\\./.test(document.body.innerText) && document.querySelector(".btn.start").disabled`, "the expired prompt holds the test back");
    await driver.click(await driver.find(`//div[contains(@class,"run-gate")]//button[normalize-space(.)="Sign in"]`));
    await until(`() => /Sign in again/.test(document.querySelector("h1")?.textContent ?? "") && document.getElementById("auth-email")`, "the sign-in page opens");
    const email = await driver.run(`arguments[0](document.getElementById("auth-email").value)`);
    assert.equal(email, "mfa@example.com");
    await fill("Password", "correct horse");
    await press("Sign in");
    await until(bodyHas(/Enter your code/), "the code step shows");
    await fill("Authentication code", "123456");
    await press("Verify");
    await until(`() => document.querySelector('[data-screen="quick-test"]') && !/Sign in again to start a test/.test(document.body.innerText) && !document.querySelector(".btn.start").disabled`, "the test screen is back and ready");

    await choose(driver, "Protocol", "TCP");
    await choose(driver, "Test duration", "10 seconds");
    await press("Start Test");
    await until(`() => document.querySelector('[data-phase="done"]') && document.querySelector(".result-verdict")`, "the test ran to a result", 90000);
    const page = await driver.run(`
      const done = arguments[0];
      window.__VANTREL__.invoke("list_runs", { cursor: null, limit: 10 }).then(done, (e) => done({ failed: e }));`);
    assert.equal(page.failed, undefined, JSON.stringify(page.failed));
    assert.equal(page.runs.length, 1);
    assert.equal(page.runs[0].state, "completed");
  });
});
