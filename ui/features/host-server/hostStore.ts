import { create } from "zustand";
import { alwaysOnStatus, subscribeServer } from "../../shared/ipc/ipc";
import type { AlwaysOnStatus, HostEvent, HostSnapshot } from "../../shared/records";
import { applyHostEvent, EMPTY_SNAPSHOT } from "./hostSnapshot";

export interface HostStoreState {
  snapshot: HostSnapshot;
  /** The first snapshot arrived; until then no screen claims the server is stopped. */
  ready: boolean;
  /** Following again after lost events failed: what is shown may be stale. */
  followLost: boolean;
  alwaysOn: AlwaysOnStatus | null;
  alwaysOnFailed: boolean;
}

export interface HostStore extends HostStoreState {
  refreshAlwaysOn(): Promise<void>;
  applySnapshot(s: HostSnapshot): void;
  applyEvent(e: HostEvent): void;
  follow(): Promise<void>;
}

const INITIAL: HostStoreState = {
  snapshot: EMPTY_SNAPSHOT,
  ready: false,
  followLost: false,
  alwaysOn: null,
  alwaysOnFailed: false,
};

// Outside the state: only the newest follow may write, and only its subscription stays open.
let generation = 0;
let closeCurrent: (() => void) | null = null;

export const useHostStore = create<HostStore>()((set, get) => ({
  ...INITIAL,

  async refreshAlwaysOn() {
    try {
      const status = await alwaysOnStatus();
      set({ alwaysOn: status, alwaysOnFailed: false });
    } catch {
      set({ alwaysOnFailed: true });
    }
  },

  applySnapshot(s) {
    set({ snapshot: s, ready: true });
  },

  applyEvent(e) {
    set((st) => ({ snapshot: applyHostEvent(st.snapshot, e) }));
  },

  async follow() {
    const mine = ++generation;
    const latest = () => mine === generation;
    closeCurrent?.();
    closeCurrent = null;
    const onResync = () => {
      if (!latest()) return;
      const retry = get().follow();
      const retryGeneration = generation;
      retry.catch(() => {
        if (generation === retryGeneration) set({ followLost: true });
      });
    };
    const close = await subscribeServer(
      (s) => latest() && get().applySnapshot(s),
      (e) => latest() && get().applyEvent(e),
      onResync,
    );
    if (!latest()) {
      close();
      return;
    }
    closeCurrent = close;
    set({ followLost: false });
    void get().refreshAlwaysOn();
  },
}));

/** Back to the page's first state, for tests that mount the screens afresh. */
export function resetHostStore(): void {
  generation++;
  closeCurrent?.();
  closeCurrent = null;
  useHostStore.setState(INITIAL);
}
