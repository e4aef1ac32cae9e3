import type { SyncState } from "../../shared/records";
import type { IconName } from "../../shared/ui/Icon";

/** The number, a blank, then the one-form when n is 1, else the many-form. */
export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export const SYNC_WORDS: Record<SyncState, { icon: IconName; text: string }> = {
  off: { icon: "info", text: "Not keeping results in your account." },
  idle: { icon: "check", text: "Up to date." },
  syncing: { icon: "replay", text: "Uploading results…" },
  retrying: { icon: "warning", text: "Could not reach the service. It will try again by itself." },
  paused: { icon: "warning", text: "Paused. Sign in again to continue." },
};

/** The only source a two-step QR code may be shown from: an SVG image carried in the address. */
export function isSvgDataUri(src: unknown): src is string {
  return typeof src === "string" && src.startsWith("data:image/svg+xml");
}
