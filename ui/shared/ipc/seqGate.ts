export interface GateSnapshot {
  lastSeq: number;
  epoch?: string | null;
}
export interface GateEvent {
  seq?: number;
  epoch?: string | null;
}

export interface SeqGateOptions<S extends GateSnapshot, E extends GateEvent> {
  onSnapshot: (s: S) => void;
  onEvent: (e: E) => void;
  onResync?: () => void;
  isResync?: (e: E) => boolean;
}

export interface SeqGate<S, E> {
  event(e: E): void;
  snapshot(s: S): void;
}

/** Joins one snapshot to a stream of numbered events; a gap or epoch change resyncs once. */
export function createSeqGate<S extends GateSnapshot, E extends GateEvent>(
  opts: SeqGateOptions<S, E>,
): SeqGate<S, E> {
  const onResync = opts.onResync ?? (() => {});
  const isResync = opts.isResync ?? (() => false);
  let held: E[] | null = [];
  let last = 0;
  let epoch: string | null | undefined;
  let dead = false;

  const resync = () => {
    if (dead) return;
    dead = true;
    onResync();
  };

  const deliver = (e: E) => {
    if (dead) return;
    if (isResync(e)) return resync();
    if (epoch != null && e.epoch != null && e.epoch !== epoch) return resync();
    const seq = e.seq ?? 0;
    if (seq <= last) return;
    if (seq !== last + 1) return resync();
    last = seq;
    opts.onEvent(e);
  };

  return {
    event(e) {
      if (held) held.push(e);
      else deliver(e);
    },
    snapshot(s) {
      if (!held || dead) return;
      const queued = held;
      held = null;
      last = s.lastSeq;
      epoch = s.epoch;
      opts.onSnapshot(s);
      for (const e of queued) deliver(e);
    },
  };
}
