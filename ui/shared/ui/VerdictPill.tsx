import type { Verdict } from "../records";
import { Icon, type IconName } from "./Icon";

export const VERDICT_WORD: Record<Verdict, string> = {
  good: "Good",
  fair: "Fair",
  needsAttention: "Needs Attention",
};

const VERDICT_ICON: Record<Verdict, IconName> = { good: "check", fair: "dot", needsAttention: "warning" };

export function VerdictPill({ verdict }: { verdict: Verdict }) {
  return (
    <span className={`pill pill-${verdict}`}>
      <Icon name={VERDICT_ICON[verdict]} size={14} />
      {VERDICT_WORD[verdict]}
    </span>
  );
}
