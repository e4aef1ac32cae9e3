// The History list's words: a run's status pill and its start time in words.
import { isCommandError } from "../../shared/ipc/ipc";
import type { Run } from "../../shared/records";
import type { IconName } from "../../shared/ui/Icon";
import { timeOfDay } from "../../shared/ui/timeOfDay";
import { VERDICT_WORD } from "../../shared/ui/VerdictPill";

export const PAGE = 50;

export type StatusTone = "good" | "fair" | "needsAttention" | "neutral";

export interface Status {
  word: string;
  tone: StatusTone;
  icon: IconName;
}

const VERDICT_ICON: Record<"good" | "fair" | "needsAttention", IconName> = {
  good: "check",
  fair: "dot",
  needsAttention: "warning",
};

export function statusOf(run: Pick<Run, "state" | "verdict">): Status {
  switch (run.state) {
    case "completed":
      return run.verdict
        ? { word: VERDICT_WORD[run.verdict], tone: run.verdict, icon: VERDICT_ICON[run.verdict] }
        : { word: "Completed", tone: "neutral", icon: "check" };
    case "failed":
      return { word: "Failed", tone: "needsAttention", icon: "warning" };
    case "cancelled":
      return { word: "Cancelled", tone: "neutral", icon: "stop" };
    case "interrupted":
      return { word: "Interrupted", tone: "neutral", icon: "info" };
    default:
      return { word: "Running", tone: "neutral", icon: "play" };
  }
}

// Fixed English words: the list reads the same whatever the web view's locale data holds.
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const DAY_MS = 86_400_000;

const midnight = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

/** A start time in words, relative to `now`: "Today, 9:14 AM", "Yesterday, …", "Nov 3, 2025, 11:08 AM". */
export function whenText(text: string, now: Date = new Date()): string {
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) return "Unknown time";
  const d = new Date(ms);
  const days = Math.round((midnight(now) - midnight(d)) / DAY_MS);
  if (days === 0) return `Today, ${timeOfDay(d)}`;
  if (days === 1) return `Yesterday, ${timeOfDay(d)}`;
  const year = d.getFullYear() !== now.getFullYear() ? `, ${d.getFullYear()}` : "";
  return `${MONTHS[d.getMonth()]} ${d.getDate()}${year}, ${timeOfDay(d)}`;
}

export function messageOf(e: unknown): string {
  if (isCommandError(e)) return e.message;
  return e instanceof Error ? e.message : String(e);
}
