import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fakeCore, posted, removeFakeNative } from "./fakeNative";
import {
  act,
  cleanCode,
  gateOf,
  newPasswordRefusal,
  problem,
  SOMETHING_WENT_WRONG,
  type Problem,
} from "../../features/auth/auth";
import { isSvgDataUri, plural, SYNC_WORDS } from "../../features/account/accountText";
import { signedInPerson, useAccountStore } from "../../shared/account/accountStore";
import { signIn } from "../../shared/ipc/ipc";
import type { AccountStatus } from "../../shared/records";

const base: AccountStatus = {
  available: true,
  state: "signedOut",
  email: null,
  name: null,
  syncConsent: null,
  shareCustomHosts: false,
  sync: "off",
  pending: 0,
  earlierRuns: 0,
  notice: null,
  mfaPending: false,
  signUpPending: null,
};
const ada: AccountStatus = { ...base, state: "signedIn", email: "ada@example.com", name: "Ada", syncConsent: true };

beforeEach(() => useAccountStore.setState({ status: null }));
afterEach(() => removeFakeNative());

describe("cleanCode", () => {
  it.each([
    ["123456", "123456"],
    ["12 34-56", "123456"],
    ["1234567", "123456"],
    ["abc", ""],
    ["١٢٣456", "456"], // digits of other scripts are not ASCII digits
    [" 9 8 7 ", "987"],
  ])("%j becomes %j", (typed, kept) => expect(cleanCode(typed)).toBe(kept));
});

describe("plural", () => {
  it("takes the one-form only for exactly one", () => {
    expect(plural(1, "result", "results")).toBe("1 result");
    expect(plural(0, "result", "results")).toBe("0 results");
    expect(plural(3, "result was", "results were")).toBe("3 results were");
  });
});

describe("the page's own words", () => {
  it("refuses a new password by length in UTF-16 and in UTF-8 bytes", () => {
    expect(newPasswordRefusal("1234567")).toBe("Choose a password of at least 8 characters.");
    expect(newPasswordRefusal("12345678")).toBeNull();
    // 40 characters, 80 bytes
    expect(newPasswordRefusal("é".repeat(40))).toBe("Choose a password of 8 to 72 characters.");
    expect(newPasswordRefusal("a".repeat(72))).toBeNull();
  });

  it("shows a command error's message and kind, anything else as one plain sentence", () => {
    expect(problem({ kind: "refused", message: "Enter a valid email address." })).toEqual({
      kind: "refused",
      message: "Enter a valid email address.",
    });
    for (const other of [new Error("boom"), "text", null, { kind: "unexpected", message: "args `password`" }]) {
      expect(problem(other)).toEqual({ message: SOMETHING_WENT_WRONG });
    }
  });

  it("gates tests only on an expired sign-in", () => {
    expect(gateOf({ ...base, available: false, state: "expired" })).toBe("ready");
    expect(gateOf(ada)).toBe("ready");
    expect(gateOf({ ...base, state: "expired" })).toBe("expired");
    expect(gateOf(base)).toBe("signIn");
  });

  it("shows a QR code only from an SVG data address", () => {
    expect(isSvgDataUri("data:image/svg+xml;base64,PHN2Zy8+")).toBe(true);
    for (const bad of ["<svg onload=alert(1)>", "javascript:alert(1)", "data:text/html,<b>", "https://x/qr.svg", 3, null]) {
      expect(isSvgDataUri(bad)).toBe(false);
    }
    expect(Object.keys(SYNC_WORDS)).toEqual(["off", "idle", "syncing", "retrying", "paused"]);
  });
});

function hooks() {
  const seen: { busy: boolean[]; errors: (Problem | null)[]; statuses: AccountStatus[]; signedIn: number } = {
    busy: [],
    errors: [],
    statuses: [],
    signedIn: 0,
  };
  return {
    seen,
    setBusy: (b: boolean) => seen.busy.push(b),
    setError: (p: Problem | null) => seen.errors.push(p),
    setStatus: (s: AccountStatus) => seen.statuses.push(s),
    onSignedIn: () => seen.signedIn++,
  };
}

describe("act", () => {
  it("keeps the answer, hands it to the account store and closes on a sign-in", async () => {
    fakeCore({ sign_in: () => ({ value: ada }) });
    const h = hooks();
    expect(await act(() => signIn("ada@example.com", "pw"), h)).toBe(true);
    expect(h.seen.busy).toEqual([true, false]);
    expect(h.seen.errors).toEqual([null]);
    expect(h.seen.statuses).toEqual([ada]);
    expect(h.seen.signedIn).toBe(1);
    expect(useAccountStore.getState().status).toEqual(ada);
  });

  it("shows a failure, then asks for the status again so an ended step gives way", async () => {
    const refused = { kind: "refused", message: "That took too long. Sign in again with your password." };
    fakeCore({ sign_in: () => ({ error: refused }), account_status: () => ({ value: base }) });
    const h = hooks();
    expect(await act(() => signIn("a", "b"), { ...h, refreshOnFailure: true })).toBe(false);
    expect(h.seen.errors).toEqual([null, refused]);
    expect(h.seen.statuses).toEqual([base]);
    expect(h.seen.busy).toEqual([true, false]);
    expect(h.seen.signedIn).toBe(0);
    // A failed refresh is ignored; without refreshOnFailure none is asked for.
    fakeCore({ sign_in: () => ({ error: refused }), account_status: () => ({ error: refused }) });
    const quiet = hooks();
    expect(await act(() => signIn("a", "b"), quiet)).toBe(false);
    expect(posted.filter((p) => p.cmd === "account_status")).toEqual([]);
    expect(quiet.seen.statuses).toEqual([]);
  });
});

describe("the account store", () => {
  it("names nobody before an answer, when accounts are off or signed out; an expired sign-in still", async () => {
    expect(signedInPerson(useAccountStore.getState().status)).toBeNull();
    expect(signedInPerson({ ...ada, available: false })).toBeNull();
    expect(signedInPerson(base)).toBeNull();
    expect(signedInPerson({ ...ada, state: "expired" })).toEqual({ name: "Ada", email: "ada@example.com" });
  });

  it("loads the status and keeps what it had when the load fails", async () => {
    fakeCore({ account_status: () => ({ value: ada }) });
    await useAccountStore.getState().load();
    expect(useAccountStore.getState().status).toEqual(ada);
    fakeCore({ account_status: () => ({ error: { kind: "unexpected", message: "gone" } }) });
    await useAccountStore.getState().load();
    expect(useAccountStore.getState().status).toEqual(ada);
    useAccountStore.getState().set(base);
    expect(useAccountStore.getState().status).toEqual(base);
  });
});
