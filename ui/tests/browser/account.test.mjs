// The sign-in page and the Account page in the built page, against a fake core whose account
// commands answer what each test lists (fakeCore.mjs, config.replies).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { ensureBuilt, openPage, useBrowser } from "./harness.mjs";

ensureBuilt();
const browser = useBrowser();

const signedOut = {
  available: true, state: "signedOut", email: null, name: null, syncConsent: null, shareCustomHosts: false,
  sync: "off", pending: 0, earlierRuns: 0, notice: null, mfaPending: false, signUpPending: null,
};
const ada = { ...signedOut, state: "signedIn", email: "ada@example.com", name: "Ada", syncConsent: true, sync: "idle" };
const refused = (message, kind = "refused") => ({ error: { kind, message } });
const NOT_RIGHT = "That code is not right. Check your authenticator app and try again.";

const callsOf = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const waitForCall = (page, cmd, n = 1) =>
  page.waitForFunction(([c, k]) => window.__fake.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);

async function openSignIn(config) {
  const opened = await openPage(browser(), config);
  await opened.page.click(".nav-account");
  await opened.page.getByRole("button", { name: "Sign in", exact: true }).click();
  await opened.page.getByRole("heading", { name: "Sign in" }).waitFor();
  return opened;
}

describe("the sign-in page", () => {
  it("signs in with a two-step code, keeps the code field to six digits and the password nowhere", async () => {
    const { page, context, problems } = await openSignIn({
      account: signedOut,
      replies: {
        sign_in: [{ value: { ...signedOut, mfaPending: true } }],
        verify_sign_in_code: [refused(NOT_RIGHT), { value: ada }],
      },
    });
    assert.equal(await page.$(".sidebar"), null, "the page stands alone under the title bar");
    await page.getByLabel("Email").fill(" ada@example.com ");
    await page.getByLabel("Password").fill("secret pass 1");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByRole("heading", { name: "Enter your code" }).waitFor();
    // An e-mail field drops the blanks around its address itself.
    assert.deepEqual(await callsOf(page, "sign_in"), [{ email: "ada@example.com", password: "secret pass 1" }]);

    const code = page.getByLabel("Authentication code");
    assert.equal(await code.evaluate((e) => e === document.activeElement), true);
    const verify = page.getByRole("button", { name: "Verify" });
    await code.fill("12a 3-4");
    assert.equal(await code.inputValue(), "1234");
    assert.equal(await verify.isDisabled(), true);
    await code.fill("12 34-5678");
    assert.equal(await code.inputValue(), "123456");
    await verify.click();
    await page.getByText(NOT_RIGHT).waitFor();
    // The failure asked for the status again; the code step stays, as the core still waits.
    await waitForCall(page, "account_status", 3);
    await page.getByRole("button", { name: "Verify" }).click();
    await page.locator('.nav-account[aria-label="Account: Ada, ada@example.com"]').waitFor();
    await page.getByText("Signed in as").waitFor();
    assert.deepEqual(await callsOf(page, "verify_sign_in_code"), [{ code: "123456" }, { code: "123456" }]);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + document.body.innerHTML);
    assert.doesNotMatch(stored, /secret pass 1/);
    await context.close();
    assert.deepEqual(problems, []);
  });

  it("a two-step sign-in that took too long gives way to the password form with the error", async () => {
    const { page, context } = await openSignIn({
      account: signedOut,
      replies: {
        sign_in: [{ value: { ...signedOut, mfaPending: true } }],
        verify_sign_in_code: [refused("That took too long. Sign in again with your password.")],
      },
    });
    await page.getByLabel("Email").fill("ada@example.com");
    await page.getByLabel("Password").fill("pw");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByLabel("Authentication code").fill("123456");
    // The core dropped the challenge: the refreshed status has none.
    await page.evaluate(() => (window.__fake.account = null));
    await page.getByRole("button", { name: "Verify" }).click();
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    await page.getByText("That took too long. Sign in again with your password.").waitFor();
    assert.equal(await page.getByLabel("Password").inputValue(), "");
    await context.close();
  });

  it("creates an account with the e-mailed code, refusing short and long passwords itself", async () => {
    const pendingUp = { ...signedOut, signUpPending: "nia@example.com" };
    const { page, context, problems } = await openSignIn({
      account: signedOut,
      replies: {
        sign_up: [refused("There is already an account with this email. Sign in with its password instead, or use a different email.", "accountExists"), { value: pendingUp }],
        resend_sign_up_code: [{ value: null }],
        cancel_sign_up: [{ value: signedOut }],
        confirm_sign_up: [{ value: { ...ada, email: "nia@example.com", name: "Nia" } }],
      },
    });
    await page.getByRole("button", { name: "Create an account" }).click();
    await page.getByRole("heading", { name: "Create your account" }).waitFor();
    await page.getByLabel("Your name").fill(" Nia ");
    await page.getByLabel("Email").fill(" nia@example.com ");
    const password = page.getByLabel("Password");
    for (const [typed, refusal] of [
      ["short12", "Choose a password of at least 8 characters."],
      ["é".repeat(40), "Choose a password of 8 to 72 characters."],
    ]) {
      await password.fill(typed);
      await page.getByRole("button", { name: "Create account" }).click();
      await page.getByText(refusal).waitFor();
      assert.equal(await password.inputValue(), "");
    }
    assert.deepEqual(await callsOf(page, "sign_up"), []);

    await password.fill("a long password");
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByRole("button", { name: "Sign in instead" }).waitFor();
    await password.fill("a long password");
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByRole("heading", { name: "Check your email" }).waitFor();
    assert.deepEqual((await callsOf(page, "sign_up"))[1], { email: "nia@example.com", password: "a long password", name: "Nia" });
    assert.match(await page.textContent(".auth-step"), /We've sent a 6-digit code to nia@example\.com\./);

    await page.getByRole("button", { name: "Send a new code" }).click();
    await page.getByText("We've sent a new code. Use the one in the newest email.").waitFor();
    await page.getByRole("button", { name: "Use a different email" }).click();
    await page.getByRole("heading", { name: "Create your account" }).waitFor();
    assert.equal(await page.getByLabel("Email").inputValue(), "nia@example.com");
    assert.equal(await page.getByLabel("Your name").inputValue(), "");

    await page.getByLabel("Your name").fill("Nia");
    await page.getByLabel("Password").fill("a long password");
    // A third sign-up answers the waiting sign-up again (the last reply repeats).
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByLabel("Code from the email").fill("654321");
    await page.getByRole("button", { name: "Confirm and create account" }).click();
    await page.getByText("Signed in as").waitFor();
    assert.deepEqual(await callsOf(page, "confirm_sign_up"), [{ code: "654321" }]);
    await context.close();
    assert.deepEqual(problems, []);
  });

  it("resets a forgotten password, then signs in with the notice shown", async () => {
    const { page, context } = await openSignIn({
      account: signedOut,
      replies: { forgot_password: [{ value: null }], reset_password: [refused("That code is wrong or has expired. Check the email, or ask for a new code."), { value: null }] },
    });
    await page.getByLabel("Email").fill(" ada@example.com ");
    await page.getByRole("button", { name: "Forgot password?" }).click();
    await page.getByRole("heading", { name: "Reset your password" }).waitFor();
    assert.equal(await page.getByLabel("Email").inputValue(), "ada@example.com");
    await page.getByRole("button", { name: "Send code" }).click();
    await page.getByRole("heading", { name: "Check your email" }).waitFor();
    await page.getByLabel("Code from the email").fill("111111");
    await page.getByLabel("New password", { exact: true }).fill("x".repeat(80));
    await page.getByLabel("New password again").fill("y".repeat(80));
    await page.getByRole("button", { name: "Change password" }).click();
    await page.getByText("The two passwords are different.").waitFor();
    assert.equal(await page.getByLabel("New password", { exact: true }).inputValue(), "");
    for (const attempt of [0, 1]) {
      await page.getByLabel("New password", { exact: true }).fill("x".repeat(80));
      await page.getByLabel("New password again").fill("x".repeat(80));
      await page.getByRole("button", { name: "Change password" }).click();
      if (attempt === 0) await page.getByText("That code is wrong or has expired. Check the email, or ask for a new code.").waitFor();
    }
    await page.getByText("Your password has been changed. Sign in with your new password.").waitFor();
    assert.equal(await page.getByLabel("Email").inputValue(), "ada@example.com");
    assert.deepEqual((await callsOf(page, "reset_password"))[1], { email: "ada@example.com", code: "111111", password: "x".repeat(80) });
    await page.getByRole("button", { name: "Create an account" }).click();
    assert.equal(await page.getByText("Your password has been changed.").count(), 0);
    await context.close();
  });

  it("an unreachable service shows the core's words, and Not now leaves a waiting sign-in without waiting", async () => {
    const unreachable = "We could not reach the service. Check your connection and try again.";
    const { page, context } = await openSignIn({
      account: signedOut,
      replies: { sign_in: [refused(unreachable, "unreachable"), { value: { ...signedOut, mfaPending: true } }], cancel_sign_in_code: [{ value: ada }] },
      hold: ["cancel_sign_in_code"],
    });
    await page.getByLabel("Email").fill("ada@example.com");
    await page.getByLabel("Password").fill("pw");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByText(unreachable).waitFor();
    await page.getByLabel("Password").fill("pw");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    const asked = (await callsOf(page, "account_status")).length;
    await page.getByRole("button", { name: "Cancel and go back" }).click();
    await page.locator(".sidebar").waitFor();
    // The sidebar asks for the status again on leaving; the fake answers on its next turn, so the
    // late answer is let go after that one, or the fake would hand it out as the status.
    await waitForCall(page, "account_status", asked + 1);
    await page.evaluate(() => new Promise((r) => setTimeout(r)).then(() => window.__fake.held.shift().answer()));
    // Its answer does not reach the account store: the sidebar names nobody.
    assert.equal(await page.getAttribute(".nav-account", "aria-label"), "Account");
    await context.close();
  });
});

async function openAccount(config) {
  const opened = await openPage(browser(), { account: ada, ...config });
  await opened.page.click(".nav-account");
  await opened.page.getByText("Signed in as").waitFor();
  return opened;
}

describe("the account page", () => {
  it("names the account, keeping the editor open with the error when the name is refused", async () => {
    const { page, context, problems } = await openAccount({
      account: { ...ada, name: null },
      replies: { set_account_name: [refused("Enter a name of at most 100 characters."), { value: { ...ada, name: "Ada L" } }] },
    });
    await page.getByRole("button", { name: "Add your name" }).click();
    const field = page.getByLabel("Your name");
    assert.equal(await field.evaluate((e) => e === document.activeElement), true);
    await field.fill(" Ada L ");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByText("Enter a name of at most 100 characters.").waitFor();
    assert.equal(await field.inputValue(), " Ada L ");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByRole("button", { name: "Change your name" }).waitFor();
    assert.deepEqual(await callsOf(page, "set_account_name"), [{ name: " Ada L " }, { name: " Ada L " }]);
    await page.locator('.nav-account[aria-label="Account: Ada L, ada@example.com"]').waitFor();
    await context.close();
    assert.deepEqual(problems, []);
  });

  it("the delete dialog keeps the focus, closes on Escape, shows its failure and signs out on success", async () => {
    const { page, context } = await openAccount({
      replies: {
        mfa_status: [{ value: false }],
        delete_cloud_data: [refused("We could not reach the service. Check your connection and try again.", "unreachable"), { value: signedOut }],
      },
    });
    const open = () => page.getByRole("button", { name: "Delete my results from this account" }).click();
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    await open();
    const dialog = page.getByRole("alertdialog", { name: "Delete your results from this account?" });
    await dialog.waitFor();
    assert.equal(await focused(), "Cancel");
    for (const [key, expected] of [["Tab", "Delete results"], ["Tab", "Cancel"], ["Shift+Tab", "Delete results"], ["Shift+Tab", "Cancel"]]) {
      await page.keyboard.press(key);
      assert.equal(await focused(), expected, key);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await callsOf(page, "delete_cloud_data"), []);

    await open();
    await dialog.getByRole("button", { name: "Delete results" }).click();
    await dialog.getByText("We could not reach the service. Check your connection and try again.").waitFor();
    await dialog.getByRole("button", { name: "Delete results" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Create an account" }).waitFor();
    assert.equal(await page.getAttribute(".nav-account", "aria-label"), "Account");
    await context.close();
  });

  it("the two-step card shows the QR code only as an image from an SVG data address", async () => {
    const svg = "data:image/svg+xml;base64,PHN2ZyB4bWxucz0naHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmcnLz4=";
    const { page, context, problems } = await openAccount({
      replies: {
        mfa_status: [{ value: false }],
        start_mfa_setup: [
          { value: { factorId: "f-1", qrCode: "<svg id='planted' onload='window.__ran=1'></svg>", secret: "KEYONE" } },
          { value: { factorId: "f-2", qrCode: svg, secret: "KEYTWO" } },
        ],
        confirm_mfa_setup: [refused(NOT_RIGHT), { value: true }],
        disable_mfa: [{ value: false }],
      },
    });
    await page.getByRole("button", { name: "Set up authenticator app" }).click();
    await page.getByText("KEYONE").waitFor();
    assert.equal(await page.locator(".acct-setup img").count(), 0);
    assert.equal(await page.locator("#planted").count(), 0);
    assert.equal(await page.evaluate(() => window.__ran ?? null), null);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Set up authenticator app" }).click();
    await page.getByText("KEYTWO").waitFor();
    assert.equal(await page.getByText("KEYONE").count(), 0);
    const img = page.getByRole("img", { name: "QR code for your authenticator app" });
    assert.equal(await img.getAttribute("src"), svg);

    const code = page.getByLabel("Enter the 6-digit code the app shows");
    await code.fill("12x345");
    assert.equal(await page.getByRole("button", { name: "Turn on" }).isDisabled(), true);
    await code.fill("123456");
    await page.getByRole("button", { name: "Turn on" }).click();
    await page.getByText(NOT_RIGHT).waitFor();
    assert.equal(await page.getByText("KEYTWO").count(), 1, "the setup stays open");
    await page.getByRole("button", { name: "Turn on" }).click();
    await page.getByText("On. Signing in asks for a code from your authenticator app, listed as ORBELEN.").waitFor();
    assert.deepEqual(await callsOf(page, "confirm_mfa_setup"), [{ factorId: "f-2", code: "123456" }, { factorId: "f-2", code: "123456" }]);
    assert.equal(await page.getByText("KEYTWO").count(), 0);

    await page.getByRole("button", { name: "Turn off" }).click();
    await page.getByText("Turn off two-step verification?").waitFor();
    await page.getByRole("button", { name: "Keep it on" }).click();
    await page.getByRole("button", { name: "Turn off" }).click();
    await page.getByRole("group").getByRole("button", { name: "Turn off" }).click();
    await page.getByRole("button", { name: "Set up authenticator app" }).waitFor();
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.doesNotMatch(stored, /KEY/);
    await context.close();
    assert.deepEqual(problems, []);
  });

  it("shows the sync line and earlier results only with consent, in the right numbers", async () => {
    const { page, context } = await openAccount({
      account: { ...ada, pending: 1, earlierRuns: 2 },
      replies: { mfa_status: [{ value: false }], upload_earlier_runs: [{ value: { ...ada, pending: 3, earlierRuns: 0, sync: "syncing" } }] },
    });
    const text = () => page.evaluate(() => document.querySelector(".acct-panel").innerText);
    assert.match(await text(), /Up to date\. 1 result waiting to upload\./);
    assert.match(await text(), /2 results were made on this computer/);
    await page.getByRole("button", { name: "Upload 2 earlier results" }).click();
    await page.getByText("Uploading results… 3 results waiting to upload.").waitFor();
    assert.equal(await page.getByRole("button", { name: /Upload \d/ }).count(), 0);
    await context.close();

    const off = await openAccount({ account: { ...ada, syncConsent: false, earlierRuns: 2 }, replies: { mfa_status: [{ value: false }] } });
    assert.equal(await off.page.getByRole("switch", { name: "Include custom server addresses" }).isDisabled(), true);
    assert.equal(await off.page.getByText("Up to date.").count(), 0);
    assert.equal(await off.page.getByText(/earlier result/).count(), 0);
    await off.context.close();
  });

  it("signed out or expired, it offers the sign-in page", async () => {
    const { page, context } = await openPage(browser(), { account: { ...signedOut, state: "expired", email: "ada@example.com", pending: 1 } });
    await page.click(".nav-account");
    await page.getByText("Your sign-in has expired. 1 result waiting on this computer will upload after you sign in.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Create an account" }).count(), 0);
    await page.getByRole("button", { name: "Sign in again" }).click();
    await page.getByRole("heading", { name: "Sign in again" }).waitFor();
    assert.equal(await page.getByLabel("Email").inputValue(), "ada@example.com");
    assert.equal(await page.getByRole("button", { name: "Create an account" }).count(), 0);
    await page.getByRole("button", { name: "Not now" }).click();
    await page.getByRole("button", { name: "Sign in again" }).waitFor();
    await context.close();
  });
});
