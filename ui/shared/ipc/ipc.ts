import { createChannel, dropChannel, invoke, listen, listenResize, windowOp } from "./bridge";
import { createSeqGate } from "./seqGate";
import { createSnapshotGate } from "./snapshotGate";
import type {
  AccountStatus,
  AlwaysOnStatus,
  Bootstrap,
  EngineStatus,
  HostAddress,
  HostConfig,
  HostEvent,
  HostSnapshot,
  OptionValues,
  OptionsCheck,
  Os,
  Route,
  Run,
  RunCursor,
  RunEvent,
  RunPage,
  RunSnapshot,
  ServerList,
  TestConfig,
  TestRequest,
} from "../records";

export interface CommandError {
  kind: string;
  message: string;
}

export interface UpdateStatus {
  enabled: boolean;
  currentVersion: string;
  channel: "stable" | "preview";
}
export interface AvailableUpdate {
  version: string;
  notes: string;
  date: string | null;
  requiredBy?: string | null;
}
export type UpdateProgress =
  | { kind: "downloading"; received: number; total: number | null }
  | { kind: "installing" };
export interface EmailedReport {
  outcome: "attached" | "cancelled" | "attachManually";
  path: string;
}
export interface MfaSetup {
  factorId: string;
  qrCode: string;
  secret: string;
}

export function isCommandError(v: unknown): v is CommandError {
  return (
    typeof v === "object" &&
    v !== null &&
    "kind" in v &&
    "message" in v &&
    typeof (v as { message: unknown }).message === "string"
  );
}

function toCommandError(e: unknown): CommandError {
  if (isCommandError(e)) return e;
  if (e instanceof Error) return { kind: "unexpected", message: e.message };
  let text: string;
  if (typeof e === "string") text = e;
  else {
    try {
      text = JSON.stringify(e) ?? String(e);
    } catch {
      text = String(e);
    }
  }
  return { kind: "unexpected", message: text };
}

/** Every command goes through here; failures always come out as {kind, message}. */
export async function call<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await invoke(cmd, args ?? {})) as T;
  } catch (e) {
    throw toCommandError(e);
  }
}

// Start-up, engine, servers
export const getBootstrap = () => call<Bootstrap>("bootstrap");
export const getEngineStatus = () => call<EngineStatus>("engine_status");
export const getPlatform = () => call<Os>("platform");
export const listServers = (forceRefresh = false) => call<ServerList>("list_servers", { forceRefresh });
export const probeServers = () => call<[string, number][]>("probe_servers");
export const traceRoute = (id: string) => call<Route>("trace_route", { id });

// Account
export const getAccountStatus = () => call<AccountStatus>("account_status");
export const signIn = (email: string, password: string) =>
  call<AccountStatus>("sign_in", { email, password });
export const forgotPassword = (email: string) => call<null>("forgot_password", { email });
export const resetPassword = (email: string, code: string, password: string) =>
  call<null>("reset_password", { email, code, password });
export const signUp = (email: string, password: string, name: string | null = null) =>
  call<AccountStatus>("sign_up", { email, password, name });
export const confirmSignUp = (code: string) => call<AccountStatus>("confirm_sign_up", { code });
export const resendSignUpCode = () => call<null>("resend_sign_up_code");
export const cancelSignUp = () => call<AccountStatus>("cancel_sign_up");
export const setAccountName = (name: string) => call<AccountStatus>("set_account_name", { name });
export const signOut = () => call<AccountStatus>("sign_out");
export const verifySignInCode = (code: string) => call<AccountStatus>("verify_sign_in_code", { code });
export const cancelSignInCode = () => call<AccountStatus>("cancel_sign_in_code");
export const getMfaStatus = () => call<boolean>("mfa_status");
export const startMfaSetup = () => call<MfaSetup>("start_mfa_setup");
export const confirmMfaSetup = (factorId: string, code: string) =>
  call<boolean>("confirm_mfa_setup", { factorId, code });
export const disableMfa = () => call<boolean>("disable_mfa");
export const setSyncConsent = (enabled: boolean) => call<AccountStatus>("set_sync_consent", { enabled });
export const setShareCustomHosts = (enabled: boolean) =>
  call<AccountStatus>("set_share_custom_hosts", { enabled });
export const uploadEarlierRuns = () => call<AccountStatus>("upload_earlier_runs");
export const deleteCloudData = () => call<AccountStatus>("delete_cloud_data");

// Options and runs
export const previewCommand = (config: TestConfig) => call<string[]>("preview_command", { config });
export const checkOptions = (host: string, port: string, options: OptionValues) =>
  call<OptionsCheck>("check_options", { host, port, options });
export const startRun = (request: TestRequest) => call<string>("start_run", { request });
export const stopRun = () => call<Run | null>("stop_run");
export const getActiveRun = () => call<Run | null>("active_run");

// History and reports
export const listRuns = (cursor: RunCursor | null, limit = 50) =>
  call<RunPage>("list_runs", { cursor, limit });
export const getRun = (id: string) => call<Run | null>("get_run", { id });
export const saveReport = (id: string, pdf: Uint8Array) =>
  call<string | null>("save_report", { id, pdf: Array.from(pdf) });
export const emailReport = (id: string, pdf: Uint8Array, to: string[], subject: string, body: string) =>
  call<EmailedReport>("email_report", { id, pdf: Array.from(pdf), to, subject, body });

// Updates
export const getUpdateStatus = () => call<UpdateStatus>("update_status");
export const setUpdateChannel = (channel: UpdateStatus["channel"]) =>
  call<UpdateStatus>("set_update_channel", { channel });
export const checkForUpdate = () => call<AvailableUpdate | null>("check_for_update");
export async function installUpdate(onProgress: (p: UpdateProgress) => void): Promise<null> {
  const channel = createChannel((m) => onProgress(m as UpdateProgress));
  try {
    return await call<null>("install_update", { onProgress: channel });
  } finally {
    dropChannel(channel);
  }
}

// Window and quit
export const hideWindow = () => call<null>("hide_window");
export const confirmQuit = () => call<null>("confirm_quit");
export const quitPromptShown = () => call<null>("quit_prompt_shown");

// Hosting
export const listHostAddresses = () => call<HostAddress[]>("host_addresses");
export const previewServerCommand = (config: HostConfig, alwaysOn = false) =>
  call<string[]>("preview_server_command", { config, alwaysOn });
export const alwaysOnStatus = () => call<AlwaysOnStatus>("always_on_status");
export const enableAlwaysOn = (config: HostConfig) => call<HostSnapshot>("enable_always_on", { config });
export const startServer = (config: HostConfig) => call<HostSnapshot>("start_server", { config });
export const stopServer = () => call<HostSnapshot>("stop_server");
export const getServerStatus = () => call<HostSnapshot>("server_status");

/** Joins the run's snapshot to its channel; resolves once the snapshot is delivered. */
export async function subscribeRun(
  runId: string,
  onSnapshot: (s: RunSnapshot) => void,
  onEvent: (e: RunEvent) => void,
): Promise<void> {
  const gate = createSnapshotGate(onSnapshot, onEvent);
  const channel = createChannel((m) => gate.event(m as RunEvent));
  let snapshot: RunSnapshot;
  try {
    snapshot = await call<RunSnapshot>("subscribe_run", { runId, channel });
  } catch (e) {
    dropChannel(channel);
    throw e;
  }
  gate.snapshot(snapshot);
}

/** Follows the hosted server; resolves with the function that stops delivery. */
export async function subscribeServer(
  onSnapshot: (s: HostSnapshot) => void,
  onEvent: (e: HostEvent) => void,
  onResync: () => void = () => {},
): Promise<() => void> {
  let open = true;
  const gate = createSeqGate<HostSnapshot, HostEvent>({
    onSnapshot: (s) => open && onSnapshot(s),
    onEvent: (e) => open && onEvent(e),
    onResync: () => open && onResync(),
    isResync: (e) => e.kind === "resync",
  });
  const channel = createChannel((m) => gate.event(m as HostEvent));
  const close = () => {
    open = false;
    dropChannel(channel);
  };
  try {
    const snapshot = await call<HostSnapshot>("subscribe_server", { channel });
    gate.snapshot(snapshot);
  } catch (e) {
    close();
    throw e;
  }
  return close;
}

// Window controls go straight to the window; their failures reach the caller as they are.
export const minimizeWindow = () => windowOp("minimize").then(() => undefined);
export const toggleMaximizeWindow = () => windowOp("toggleMaximize").then(() => undefined);
export const isWindowMaximized = () => windowOp("isMaximized").then((v) => v === true);
export const startDraggingWindow = () => windowOp("startDragging").then(() => undefined);
export const onWindowResized = (handler: () => void) => listenResize(handler);

// Broadcast events
export const onQuitRequested = (handler: () => void) =>
  listen("lifecycle:quit-requested", () => handler());
export const onViewCurrentTest = (handler: () => void) =>
  listen("lifecycle:view-current-test", () => handler());
export const onRunRekeyed = (handler: (p: { old: string; new: string }) => void) =>
  listen("sync:run-rekeyed", (p) => {
    const v = p as { old?: unknown; new?: unknown } | null;
    if (v && typeof v.old === "string" && typeof v.new === "string") handler({ old: v.old, new: v.new });
  });
