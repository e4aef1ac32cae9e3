// The page's record types: the generated bindings, plus the option-check shapes that the
// bindings do not carry.
export type * from "../bindings/records";
export type { Os } from "../bindings/options";

/** A new authenticator enrolment: the factor to confirm, its QR code (an SVG data address) and its key. */
export interface MfaSetup {
  factorId: string;
  qrCode: string;
  secret: string;
}

export interface OptionValues {
  values: Record<string, string>;
}
export type OptionError =
  | { kind: "invalidHost" }
  | { kind: "conflict"; a: string; b: string }
  | { kind: "outOfRange"; id: string }
  | { kind: "unsupported"; id: string }
  | { kind: "invalidValue"; id: string }
  | { kind: "unknownOption"; id: string };
export interface OptionsCheck {
  command: string[];
  error: OptionError | null;
}

/** What email_report answers: how the message reached the mail program and where the PDF lies. */
export interface EmailedReport {
  outcome: "attached" | "cancelled" | "attachManually";
  path: string;
}

/** The release line the person follows. */
export type UpdateChannel = "stable" | "preview";
/** Whether this build updates itself, its version and its channel. */
export interface UpdateStatus {
  enabled: boolean;
  currentVersion: string;
  channel: UpdateChannel;
}
/** A newer release the last check found; requiredBy is its deadline (RFC 3339) when required. */
export interface AvailableUpdate {
  version: string;
  notes: string;
  date: string | null;
  requiredBy: string | null;
}
/** One message of an install's progress channel. */
export type UpdateProgress =
  | { kind: "downloading"; received: number; total: number | null }
  | { kind: "installing" };
