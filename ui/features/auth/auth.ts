import { getAccountStatus, isCommandError } from "../../shared/ipc/ipc";
import { useAccountStore } from "../../shared/account/accountStore";
import type { AccountStatus } from "../../shared/records";

/** The form the sign-in page opens on. */
export type AuthMode = "signIn" | "create";

/** A failed step as the page shows it; `kind` only for the core's own command errors. */
export interface Problem {
  message: string;
  kind?: string;
}

export const SOMETHING_WENT_WRONG = "Something went wrong. Try again.";

export function problem(e: unknown): Problem {
  if (isCommandError(e) && e.kind !== "unexpected") return { message: e.message, kind: e.kind };
  return { message: SOMETHING_WENT_WRONG };
}

/** Least length of a new password, in UTF-16 code units. */
export const MIN_NEW_PASSWORD = 8;
/** Most bytes of a new account's password in UTF-8. */
export const MAX_NEW_PASSWORD_BYTES = 72;

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** The six digits a code field may hold: every other character is dropped. */
export function cleanCode(typed: string): string {
  return typed.replace(/[^0-9]/g, "").slice(0, 6);
}

export const isSixDigits = (code: string) => /^[0-9]{6}$/.test(code);

/** What a new account's password is refused for by the page, or null. */
export function newPasswordRefusal(password: string): string | null {
  if (password.length < MIN_NEW_PASSWORD) return "Choose a password of at least 8 characters.";
  if (utf8Length(password) > MAX_NEW_PASSWORD_BYTES) return "Choose a password of 8 to 72 characters.";
  return null;
}

export interface StepHooks {
  setBusy(busy: boolean): void;
  setError(p: Problem | null): void;
  setStatus(s: AccountStatus): void;
  /** The answer says signed in. */
  onSignedIn?(): void;
  /** After a failure, ask for the status again so a step the core ended gives way. */
  refreshOnFailure?: boolean;
}

/**
 * Runs one account step: busy while it runs, its answer kept as the status and handed to the
 * account store, its failure shown. Answers whether it succeeded.
 */
export async function act(step: () => Promise<AccountStatus>, hooks: StepHooks): Promise<boolean> {
  hooks.setBusy(true);
  hooks.setError(null);
  try {
    const status = await step();
    hooks.setStatus(status);
    useAccountStore.getState().set(status);
    if (status.state === "signedIn") hooks.onSignedIn?.();
    return true;
  } catch (e) {
    hooks.setError(problem(e));
    if (hooks.refreshOnFailure) {
      try {
        hooks.setStatus(await getAccountStatus());
      } catch {
        // the error already shown stays
      }
    }
    return false;
  } finally {
    hooks.setBusy(false);
  }
}

export type SignInGate = "checking" | "ready" | "signIn" | "expired";

/** Whether, as far as the account goes, a test may start. */
export function gateOf(status: AccountStatus): Exclude<SignInGate, "checking"> {
  if (!status.available || status.state === "signedIn") return "ready";
  return status.state === "expired" ? "expired" : "signIn";
}

/** The test screens' prompt while the sign-in has to be renewed. */
export const SIGN_IN_PROMPT = {
  expired: { title: "Your sign-in has expired", text: "Sign in again to start a test.", button: "Sign in" },
} as const;
