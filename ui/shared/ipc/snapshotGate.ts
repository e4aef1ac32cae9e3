import type { RunEvent, RunSnapshot } from "../records";

export interface SnapshotGate {
  event(e: RunEvent): void;
  snapshot(s: RunSnapshot): void;
}

/** Holds channel events until the snapshot is in, then drops intervals it already covers. */
export function createSnapshotGate(
  onSnapshot: (s: RunSnapshot) => void,
  onEvent: (e: RunEvent) => void,
): SnapshotGate {
  let held: RunEvent[] | null = [];
  return {
    event(e) {
      if (held) held.push(e);
      else onEvent(e);
    },
    snapshot(s) {
      if (!held) return;
      const queued = held;
      held = null;
      onSnapshot(s);
      for (const e of queued) {
        if ("interval" in e && e.interval.seq <= s.lastSeq) continue;
        onEvent(e);
      }
    },
  };
}
