import { useState } from "react";
import { HELP } from "../help/helpText";
import type { TestMode } from "../records";
import type { QuickLimits } from "../run/runStore";
import { Icon } from "../ui/Icon";
import { InfoTip } from "../ui/InfoTip";
import { VerdictPill } from "../ui/VerdictPill";
import { SKIPPED_VERDICT_NOTE, verdictSentence, type FailureText } from "./describe";
import type { ResultFacts } from "./resultFacts";

const RECENT_MS = 60_000;

function sizeText(mb: number): string {
  return mb >= 1000 ? `${mb / 1000} GB` : `${mb} MB`;
}

/** The muted sentence under a limited Quick Test's verdict. */
export function limitsNote(limits: QuickLimits | null, mode: TestMode | null): string | null {
  if (mode !== "simple" || !limits || (limits.dataLimitMb == null && limits.bitrateMbps == null)) return null;
  const parts: string[] = [];
  if (limits.dataLimitMb != null) parts.push(`at most ${sizeText(limits.dataLimitMb)} of data`);
  if (limits.bitrateMbps != null) parts.push(`a speed of ${limits.bitrateMbps} Mbps`);
  const tail =
    limits.bitrateMbps != null
      ? " Speeds cannot read above the limit: a speed at it means your line keeps up at least that much, and the verdict leaves speed out."
      : " Download and upload each stopped at their half of the data or their time, whichever came first.";
  return `You limited this test to ${parts.join(" and ")}.${tail}`;
}

function Reason({ reason }: { reason: FailureText }) {
  return (
    <div className="alert result-reason" role="alert">
      <strong>{reason.title}</strong>
      <span>{reason.body}</span>
    </div>
  );
}

/** The result's first card: the rating or the way the run ended, in a headline and a sentence. */
export function ResultSummary({ facts, showRecency }: { facts: ResultFacts; showRecency: boolean }) {
  const { run, ending, cardFor } = facts;
  // "Just now" is judged when the result is first shown, not at every render.
  const [shownAt] = useState(() => Date.now());
  const recent = showRecency && run.finishedAt !== null && shownAt - Date.parse(run.finishedAt) < RECENT_MS;
  const sentence = ending ?? (run.verdict ? verdictSentence(run.verdict, facts.place) : null);
  const reason = ending?.reason ?? null;
  const anyNotListed = run.skippedLegs.some((l) => l.reason === "notListedByServer");
  const limits = limitsNote(run.limits, run.mode);
  return (
    <section className="card result-summary">
      <div className="result-summary-head">
        {ending ? (
          <span className="pill pill-neutral">
            <Icon name={ending.icon} size={14} />
            {ending.word}
          </span>
        ) : run.verdict ? (
          <span className="result-verdict">
            <VerdictPill verdict={run.verdict} /> <InfoTip topic="the rating" text={HELP.verdict} />
          </span>
        ) : null}
        {recent ? <span className="result-recency muted">Just now</span> : null}
      </div>
      {sentence ? (
        <>
          <h1 className="result-headline">{sentence.headline}</h1>
          <p className="result-detail muted">{sentence.detail}</p>
        </>
      ) : null}
      {reason && cardFor === null ? <Reason reason={reason} /> : null}
      {!ending && anyNotListed ? <p className="result-detail">{SKIPPED_VERDICT_NOTE}</p> : null}
      {limits ? <p className="result-limits muted">{limits}</p> : null}
    </section>
  );
}
