import { createChannel, dropChannel, invoke, listen, listenResize, windowOp } from "./bridge";
import { createSeqGate } from "./seqGate";
import { createSnapshotGate } from "./snapshotGate";
import type { CommandName, Commands } from "../../bindings/commands";
import type {
  HostConfig,
  HostEvent,
  HostSnapshot,
  OptionValues,
  RunCursor,
  RunEvent,
  RunSnapshot,
  TestConfig,
  TestRequest,
  UpdateChannel,
  UpdateProgress,
} from "../records";

export interface CommandError {
  kind: string;
  message: string;
}

export type { AvailableUpdate, UpdateChannel, UpdateProgress, UpdateStatus } from "../records";
export type { EmailedReport } from "../records";
export type { MfaSetup } from "../records";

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

async function send<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  try {
    return (await invoke(cmd, args)) as T;
  } catch (e) {
    throw toCommandError(e);
  }
}

type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type AnswerOf<K extends CommandName> = Commands[K]["answer"];
/** A command without arguments is called with none. */
type ArgList<K extends CommandName> = ArgsOf<K> extends Record<string, never> ? [] : [ArgsOf<K>];

/**
 * Every command of the core's table (the generated bindings/commands.ts) goes through here,
 * typed by it; failures always come out as {kind, message}.
 */
export function call<K extends CommandName>(cmd: K, ...args: ArgList<K>): Promise<AnswerOf<K>> {
  return send<AnswerOf<K>>(cmd, (args[0] ?? {}) as Record<string, unknown>);
}

/**
 * Commands the page already speaks that the core does not register yet. Each moves to the
 * generated table when its area lands; `PlannedInTable` stops the type check once it has.
 */
type Planned = never;
type NoneOf<T extends never> = T;
export type PlannedInTable = NoneOf<Extract<Planned, CommandName>>;

// Start-up, engine, servers
export const getBootstrap = () => call("bootstrap");
export const getEngineStatus = () => call("engine_status");
export const getPlatform = () => call("platform");
export const listServers = (forceRefresh = false) => call("list_servers", { forceRefresh });
/** The core's fresh round-trip readings, as [server id, milliseconds] pairs. */
export const probeServers = () => call("probe_servers");
export const traceRoute = (id: string) => call("trace_route", { id });

// Account
export const getAccountStatus = () => call("account_status");
export const signIn = (email: string, password: string) => call("sign_in", { email, password });
export const forgotPassword = (email: string) => call("forgot_password", { email });
export const resetPassword = (email: string, code: string, password: string) =>
  call("reset_password", { email, code, password });
export const signUp = (email: string, password: string, name: string | null = null) =>
  call("sign_up", { email, password, name });
export const confirmSignUp = (code: string) => call("confirm_sign_up", { code });
export const resendSignUpCode = () => call("resend_sign_up_code");
export const cancelSignUp = () => call("cancel_sign_up");
export const setAccountName = (name: string) => call("set_account_name", { name });
export const signOut = () => call("sign_out");
export const verifySignInCode = (code: string) => call("verify_sign_in_code", { code });
export const cancelSignInCode = () => call("cancel_sign_in_code");
export const getMfaStatus = () => call("mfa_status");
export const startMfaSetup = () => call("start_mfa_setup");
export const confirmMfaSetup = (factorId: string, code: string) => call("confirm_mfa_setup", { factorId, code });
export const disableMfa = () => call("disable_mfa");
export const setSyncConsent = (enabled: boolean) => call("set_sync_consent", { enabled });
export const setShareCustomHosts = (enabled: boolean) => call("set_share_custom_hosts", { enabled });
export const uploadEarlierRuns = () => call("upload_earlier_runs");
export const deleteCloudData = () => call("delete_cloud_data");

// Options and runs
export const previewCommand = (config: TestConfig) => call("preview_command", { config });
export const checkOptions = (host: string, port: string, options: OptionValues) =>
  call("check_options", { host, port, options });
export const startRun = (request: TestRequest) => call("start_run", { request });
export const stopRun = () => call("stop_run");
export const getActiveRun = () => call("active_run");

// History and reports
export const listRuns = (cursor: RunCursor | null, limit = 50) =>
  call("list_runs", { cursor, limit });
export const getRun = (id: string) => call("get_run", { id });
export const saveReport = (id: string, pdf: Uint8Array) =>
  call("save_report", { id, pdf: Array.from(pdf) });
export const emailReport = (id: string, pdf: Uint8Array, to: string[], subject: string, body: string) =>
  call("email_report", { id, pdf: Array.from(pdf), to, subject, body });

// Updates
export const getUpdateStatus = () => call("update_status");
export const setUpdateChannel = (channel: UpdateChannel) => call("set_update_channel", { channel });
export const checkForUpdate = () => call("check_for_update");
export async function installUpdate(onProgress: (p: UpdateProgress) => void): Promise<null> {
  const channel = createChannel((m) => onProgress(m as UpdateProgress));
  try {
    return await call("install_update", { onProgress: channel });
  } finally {
    dropChannel(channel);
  }
}

// Window and quit
export const hideWindow = () => call("hide_window");
/** Whether a tray shows the icon now: closing the window then hides it, else it quits. */
export const isTrayShown = () => call("tray_ready");
export const confirmQuit = () => call("confirm_quit");
export const quitPromptShown = () => call("quit_prompt_shown");

// Hosting
export const listHostAddresses = () => call("host_addresses");
export const previewServerCommand = (config: HostConfig, alwaysOn = false) =>
  call("preview_server_command", { config, alwaysOn });
export const alwaysOnStatus = () => call("always_on_status");
export const enableAlwaysOn = (config: HostConfig) => call("enable_always_on", { config });
export const startServer = (config: HostConfig) => call("start_server", { config });
export const stopServer = () => call("stop_server");
export const getServerStatus = () => call("server_status");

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
    snapshot = await call("subscribe_run", { runId, channel });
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
    const snapshot = await call("subscribe_server", { channel });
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
