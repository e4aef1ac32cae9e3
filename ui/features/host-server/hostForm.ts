import type { HostConfig } from "../../shared/records";

export type StopChoice = "manual" | "one" | "hour";

export interface HostForm {
  /** The text as typed. */
  port: string;
  /** "all", or one IPv4 address. */
  listenOn: string;
  stop: StopChoice;
}

export const DEFAULT_FORM: HostForm = { port: "5201", listenOn: "all", stop: "manual" };

export const STOP_LABELS: Record<StopChoice, string> = {
  manual: "When I stop it",
  one: "After 1 test",
  hour: "After 1 hour",
};

export const ALWAYS_ON_LIMITS =
  "A test longer than 1 hour is cut off, and idle clients are cleared after 10 minutes.";

/** One to five digits, 1 to 65535, blanks around allowed; anything else is no port. */
export function parsePort(text: string): number | null {
  const t = text.trim();
  if (!/^[0-9]{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

export function toHostConfig(form: HostForm): HostConfig | null {
  const port = parsePort(form.port);
  if (port === null) return null;
  return {
    port,
    bindAddress: form.listenOn === "all" ? null : form.listenOn,
    stopAfter: form.stop === "one" ? "oneTest" : form.stop === "hour" ? { minutes: { minutes: 60 } } : "manual",
  };
}
