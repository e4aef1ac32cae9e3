import { withoutEngineName } from "../brand";
import type { LegKind, RunFailure, RunState, SkipReason, Verdict } from "../records";
import { shownHost } from "../ui/serverName";
import type { IconName } from "../ui/Icon";

// Figure notes: mild words about one number; the verdict itself comes from the core.

export function downloadNote(mbps: number): string {
  if (mbps >= 100) return "Plenty for large files";
  if (mbps >= 25) return "Good for HD streaming";
  return "Fine for browsing and email";
}

export function uploadNote(mbps: number): string {
  if (mbps >= 20) return "Quick for sharing files";
  if (mbps >= 5) return "Fine for video calls";
  return "Slow for sharing large files";
}

export function latencyNote(ms: number): string {
  if (ms < 30) return "Feels instant";
  if (ms < 100) return "Responsive for calls";
  return "Noticeable delay";
}

export function stabilityNote(jitterMs: number | null | undefined, lossPercent: number | null | undefined): string {
  if (jitterMs == null && lossPercent == null) return "Not measured";
  return (jitterMs ?? 0) < 5 && (lossPercent ?? 0) < 1 ? "Steady connection" : "Some instability";
}

export function skippedNote(kind: LegKind, reason: SkipReason): string | null {
  if (reason !== "notListedByServer") return null;
  if (kind === "udpStability") return "UDP not tested — this server doesn't list UDP support.";
  if (kind === "tcpDownload") return "Download not tested — this server doesn't list reverse mode (-R).";
  return null;
}

export const STABILITY_NOT_CHOSEN_NOTE = "Jitter and packet loss are measured only in a TCP + UDP or UDP test.";
export const SKIPPED_VERDICT_NOTE = "Judged on the steps that ran.";

export function verdictSentence(verdict: Verdict, place: string): { headline: string; detail: string } {
  switch (verdict) {
    case "good":
      return {
        headline: `Your connection to ${place} looks good.`,
        detail: "Good for HD video calls, streaming and large transfers.",
      };
    case "fair":
      return {
        headline: `Your connection to ${place} is fair.`,
        detail: "Fine for everyday use. Video calls or large transfers may sometimes struggle.",
      };
    case "needsAttention":
      return {
        headline: `Your connection to ${place} needs attention.`,
        detail: "Speed or stability is low enough to affect calls, streaming and downloads.",
      };
  }
}

export interface FailureText {
  title: string;
  body: string;
}

function where(location: string, locations: number): string {
  return locations > 1 ? `the ${locations} nearest locations` : withoutEngineName(location);
}

function capital(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

/** Title and body for a failure; none means the run left no result. */
export function failureMessage(failure: RunFailure | null | undefined): FailureText {
  if (failure == null) return { title: "The test did not finish", body: "No result was recorded. Try again." };
  if (typeof failure === "string") {
    switch (failure) {
      case "serverBusy":
        return {
          title: "That server is busy",
          body: "Someone else is testing against it. Try again, or pick another location.",
        };
      case "durationTooLong":
        return {
          title: "That server allows only shorter tests",
          body: "It turned the test down before it started. Choose a shorter duration or pick another location.",
        };
      case "noUsableOutput":
        return {
          title: "The test returned no results",
          body: "The measurement engine ran but reported nothing. Try again.",
        };
    }
  }
  const f = failure as Exclude<RunFailure, string>;
  // A host that names the engine is shown as "the test server", not rewritten.
  const host = (h: string) => shownHost(h);
  if ("noServerAllowsDuration" in f) {
    const v = f.noServerAllowsDuration;
    return {
      title: "No server there allows a test this long",
      body: `The servers at ${where(v.location, v.locations)} that answered allow only shorter tests. Choose a shorter duration or pick another location.`,
    };
  }
  if ("allServersBusy" in f) {
    const v = f.allServersBusy;
    return {
      title: "Every server there is busy",
      body: `All servers at ${where(v.location, v.locations)} are busy right now. Try again in a minute or pick another location.`,
    };
  }
  if ("noServerAnswered" in f) {
    const v = f.noServerAnswered;
    return {
      title: "No server there answered",
      body: `None of the servers at ${where(v.location, v.locations)} answered. Check your connection, try again later, or pick another location.`,
    };
  }
  if ("dnsFailed" in f) {
    return {
      title: "We could not find that server",
      body: `The address ${host(f.dnsFailed.host)} did not resolve. Check your internet connection and try again.`,
    };
  }
  if ("connectionRefused" in f) {
    const v = f.connectionRefused;
    return {
      title: "The server refused the connection",
      body: `${capital(host(v.host))} is reachable but is not accepting tests on port ${v.port}.`,
    };
  }
  if ("timeout" in f) {
    const v = f.timeout;
    return {
      title: "The server did not answer",
      body: `We waited ${v.waited_seconds} seconds for ${host(v.host)}. Check your connection and try again.`,
    };
  }
  if ("unreachable" in f) {
    const v = f.unreachable;
    return {
      title: "We could not reach that server",
      body: `${capital(host(v.host))}, port ${v.port}, could not be reached. ${withoutEngineName(v.reason)}`,
    };
  }
  if ("engineUnavailable" in f) {
    return { title: "The test engine is not available", body: withoutEngineName(f.engineUnavailable.guidance) };
  }
  if ("engineKilled" in f) {
    return {
      title: "The test was stopped unexpectedly",
      body: "The measurement engine was closed before it finished. Try again.",
    };
  }
  const v = f.engineExit;
  const stderr = withoutEngineName(v.stderr).trim();
  return { title: "The test engine stopped with an error", body: stderr || `It exited with code ${v.code}.` };
}

const SHARED_DETAIL =
  "These are the figures measured until it stopped. They are not given a rating, because the test did not run to the end.";

export interface StoppedEarly {
  word: string;
  icon: IconName;
  headline: string;
  detail: string;
  reason: FailureText | null;
}

/** For a run that did not reach its end but has figures. */
export function stoppedEarly(state: RunState, failure: RunFailure | null | undefined, elapsedSeconds: number): StoppedEarly {
  const after = `after ${elapsedSeconds.toFixed(1)} s`;
  if (state === "cancelled")
    return { word: "Cancelled", icon: "stop", headline: `Test cancelled ${after}`, detail: SHARED_DETAIL, reason: null };
  if (state === "interrupted")
    return {
      word: "Interrupted",
      icon: "info",
      headline: `Test interrupted ${after}`,
      detail: `The app closed while the test was running. ${SHARED_DETAIL}`,
      reason: null,
    };
  return {
    word: "Ended early",
    icon: "warning",
    headline: `Test ended early ${after}`,
    detail: SHARED_DETAIL,
    reason: failureMessage(failure),
  };
}
