// The Quick Test's choices and the texts derived from them: how long it takes and how much data it moves.
import type { QuickProtocol } from "../../shared/records";

export interface Choice<T> {
  value: T;
  label: string;
}

export const DURATIONS: readonly Choice<number>[] = [
  { value: 10, label: "10 seconds" },
  { value: 30, label: "30 seconds" },
  { value: 60, label: "1 minute" },
  { value: 300, label: "5 minutes" },
  { value: 600, label: "10 minutes" },
  { value: 900, label: "15 minutes" },
  { value: 1800, label: "30 minutes" },
  { value: 3600, label: "1 hour" },
];
export const DEFAULT_DURATION = 30;

export const PROTOCOLS: readonly Choice<QuickProtocol>[] = [
  { value: "both", label: "TCP + UDP" },
  { value: "tcp", label: "TCP" },
  { value: "udp", label: "UDP" },
];

/** Megabytes for download and upload together; null is no limit. */
export const DATA_LIMITS: readonly Choice<number | null>[] = [
  { value: null, label: "No limit" },
  { value: 100, label: "100 MB" },
  { value: 250, label: "250 MB" },
  { value: 500, label: "500 MB" },
  { value: 1000, label: "1 GB" },
  { value: 2000, label: "2 GB" },
  { value: 5000, label: "5 GB" },
];

/** Mbps for download and for upload; null is full speed. */
export const SPEED_LIMITS: readonly Choice<number | null>[] = [
  { value: null, label: "Full speed" },
  { value: 5, label: "5 Mbps" },
  { value: 10, label: "10 Mbps" },
  { value: 25, label: "25 Mbps" },
  { value: 50, label: "50 Mbps" },
  { value: 100, label: "100 Mbps" },
  { value: 250, label: "250 Mbps" },
  { value: 500, label: "500 Mbps" },
];

export const WHAT_IT_CHECKS: Record<QuickProtocol, string> = {
  both: "download, upload, latency and stability",
  tcp: "download, upload and latency",
  udp: "latency, jitter and packet loss",
};

export const PROTOCOL_HELP: Record<QuickProtocol, string> = {
  both: "Speed, then jitter and packet loss.",
  tcp: "Download and upload speed. No jitter or packet loss.",
  udp: "Jitter and packet loss, for calls and streaming.",
};

export const AUTOMATIC_CANDIDATES = 3;
export const LONG_RUN_SECONDS = 300;
const STABILITY_MBPS = 1;
const STABILITY_SECONDS = 5;
export const EXAMPLE_LINE_MBPS = 100;
const OVERHEAD_SECONDS = 10;

export interface QuickLimitChoice {
  dataLimitMb: number | null;
  speedLimitMbps: number | null;
}

export const NO_LIMITS: QuickLimitChoice = { dataLimitMb: null, speedLimitMbps: null };

const megabytes = (mbps: number, seconds: number) => (mbps * seconds) / 8;

export function estimateSeconds(duration: number, protocol: QuickProtocol): number {
  const measuring = protocol === "udp" ? duration : protocol === "tcp" ? 2 * duration : 2 * duration + STABILITY_SECONDS;
  return measuring + OVERHEAD_SECONDS;
}

export function aboutHowLong(duration: number, protocol: QuickProtocol): string {
  const total = estimateSeconds(duration, protocol);
  if (total < 90) return `about ${total} seconds`;
  const minutes = Math.round(total / 60);
  if (minutes < 60) return `about ${minutes} minutes`;
  const hours = Math.round(total / 1800) / 2;
  return `about ${hours} ${hours === 1 ? "hour" : "hours"}`;
}

export function formatMb(mb: number): string {
  if (mb < 1) return "under 1 MB";
  if (mb < 1000) return `${Math.round(mb)} MB`;
  const gb = mb / 1000;
  const text = gb < 10 ? String(Number(gb.toFixed(1))) : String(Math.round(gb));
  return `${text} GB`;
}

/** The most data the test can move, or null when only the line's speed decides. */
export function maxDataMb(duration: number, protocol: QuickProtocol, limits: QuickLimitChoice): number | null {
  const stability =
    protocol === "udp" ? megabytes(STABILITY_MBPS, duration) : megabytes(STABILITY_MBPS, STABILITY_SECONDS);
  if (protocol === "udp") return stability;
  const caps: number[] = [];
  if (limits.dataLimitMb !== null) caps.push(limits.dataLimitMb);
  if (limits.speedLimitMbps !== null) caps.push(2 * megabytes(limits.speedLimitMbps, duration));
  if (!caps.length) return null;
  return Math.min(...caps) + (protocol === "both" ? stability : 0);
}

export function dataUseText(duration: number, protocol: QuickProtocol, limits: QuickLimitChoice): string {
  const max = maxDataMb(duration, protocol, limits);
  if (protocol === "udp") return `Uses about ${formatMb(max ?? 0)} of data.`;
  if (max !== null) return `Uses at most ${formatMb(max)} of data.`;
  const example = formatMb(2 * megabytes(EXAMPLE_LINE_MBPS, duration));
  return `Data used depends on your connection's speed: about ${example} on a ${EXAMPLE_LINE_MBPS} Mbps line.`;
}

export function showsLongTestWarning(duration: number, protocol: QuickProtocol, limits: QuickLimitChoice): boolean {
  return (
    duration >= LONG_RUN_SECONDS && protocol !== "udp" && limits.dataLimitMb === null && limits.speedLimitMbps === null
  );
}
