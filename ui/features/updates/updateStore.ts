import { create } from "zustand";
import { checkForUpdate, getUpdateStatus, installUpdate, isCommandError, setUpdateChannel } from "../../shared/ipc/ipc";
import type { AvailableUpdate, RunState, UpdateChannel, UpdateProgress, UpdateStatus } from "../../shared/records";

/** The first quiet check waits this long after the popup mounts, so it never slows the first screen. */
export const STARTUP_CHECK_DELAY_MS = 4000;
export const RECHECK_EVERY_MS = 6 * 60 * 60 * 1000;
/** Below the longest delay a web-view timer accepts; a later deadline is caught by a later check. */
export const DEADLINE_TIMER_CAP_MS = 2_000_000_000;

export type UpdatePhase =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "upToDate" }
  | { kind: "installing"; progress: UpdateProgress | null }
  | { kind: "failed"; message: string };

export interface UpdateState {
  status: UpdateStatus | null;
  available: AvailableUpdate | null;
  phase: UpdatePhase;
  dismissed: boolean;
  dialogOpen: boolean;
  overdue: boolean;
  autoInstallStarted: boolean;
  load(): Promise<void>;
  check(quiet?: boolean): Promise<void>;
  install(): Promise<void>;
  setChannel(channel: UpdateChannel): Promise<void>;
  markOverdue(): void;
  openDialog(): void;
  dismiss(): void;
}

export function isOverdue(update: AvailableUpdate | null, now: number = Date.now()): boolean {
  if (!update?.requiredBy) return false;
  const at = Date.parse(update.requiredBy);
  return !Number.isNaN(at) && now >= at;
}

export function deadlineText(requiredBy: string): string {
  return new Date(requiredBy).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

const mb = (bytes: number) => (bytes / 1_000_000).toFixed(1);

export function progressText(progress: UpdateProgress | null): string {
  if (!progress) return "Starting the download…";
  if (progress.kind === "installing") return "Installing. The app restarts by itself…";
  if (progress.total) return `Downloading ${mb(progress.received)} of ${mb(progress.total)} MB…`;
  return `Downloading ${mb(progress.received)} MB…`;
}

export function testInFlight(state: RunState | null): boolean {
  return (
    state === "queued" || state === "connecting" || state === "running" || state === "reversing" || state === "finalising"
  );
}

const messageOf = (e: unknown, fallback: string) => (isCommandError(e) ? e.message : fallback);
const busyPhase = (p: UpdatePhase) => p.kind === "checking" || p.kind === "installing";

export const useUpdateStore = create<UpdateState>()((set, get) => ({
  status: null,
  available: null,
  phase: { kind: "idle" },
  dismissed: false,
  dialogOpen: false,
  overdue: false,
  autoInstallStarted: false,

  async load() {
    try {
      set({ status: await getUpdateStatus() });
    } catch {
      // a page running without the core has nothing to update
    }
  },

  async check(quiet = false) {
    if (busyPhase(get().phase)) return;
    if (!get().status) await get().load();
    const status = get().status;
    if (!status?.enabled || busyPhase(get().phase)) return;
    set({ phase: { kind: "checking" } });
    try {
      const available = await checkForUpdate();
      const overdue = isOverdue(available);
      set((s) => ({
        available,
        overdue,
        dismissed: false,
        dialogOpen: s.dialogOpen || overdue || (quiet && available !== null),
        phase: available !== null || quiet ? { kind: "idle" } : { kind: "upToDate" },
      }));
    } catch (e) {
      if (quiet) set({ phase: { kind: "idle" } });
      else set({ phase: { kind: "failed", message: messageOf(e, "Could not check for updates.") } });
    }
  },

  async install() {
    if (!get().available || get().phase.kind === "installing") return;
    set({ phase: { kind: "installing", progress: null } });
    try {
      await installUpdate((progress) => set({ phase: { kind: "installing", progress } }));
    } catch (e) {
      set({ phase: { kind: "failed", message: messageOf(e, "The update could not be installed.") } });
    }
  },

  async setChannel(channel) {
    let status: UpdateStatus;
    try {
      status = await setUpdateChannel(channel);
    } catch (e) {
      set({ phase: { kind: "failed", message: messageOf(e, "Could not change the update channel.") } });
      return;
    }
    set({ status, available: null, phase: { kind: "idle" } });
    await get().check(false);
  },

  markOverdue() {
    if (!isOverdue(get().available)) return;
    set({ overdue: true, dismissed: false, dialogOpen: true });
  },

  openDialog() {
    if (get().available) set({ dialogOpen: true });
  },

  dismiss() {
    if (get().overdue) return;
    set({ dismissed: true, dialogOpen: false });
  },
}));
