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
