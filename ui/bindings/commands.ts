// Generated from the command table of app by commands_bindgen.
// Do not edit: build the `bindings` target instead.

import type { AccountStatus, AlwaysOnStatus, AvailableUpdate, Bootstrap, EmailedReport, EngineStatus, HostAddress, HostConfig, HostEvent, HostSnapshot, MfaSetup, OptionValues, OptionsCheck, Os, Route, Run, RunCursor, RunEvent, RunPage, RunSnapshot, ServerList, TestConfig, TestRequest, UpdateChannel, UpdateProgress, UpdateStatus } from "../shared/records";

/** A per-call channel argument; the core sends messages of type T on it. */
export interface CommandChannel<T> {
  onmessage: (message: T) => void;
  toJSON(): { __channel: number };
}

/** Every command of the core: the arguments the page writes and the answer. */
export interface Commands {
  bootstrap: { args: Record<string, never>; answer: Bootstrap };
  platform: { args: Record<string, never>; answer: Os };
  hide_window: { args: Record<string, never>; answer: null };
  confirm_quit: { args: Record<string, never>; answer: null };
  quit_prompt_shown: { args: Record<string, never>; answer: null };
  tray_ready: { args: Record<string, never>; answer: boolean };
  engine_status: { args: Record<string, never>; answer: EngineStatus };
  check_options: { args: { host: string; port: string; options: OptionValues }; answer: OptionsCheck };
  preview_command: { args: { config: TestConfig }; answer: string[] };
  start_run: { args: { request: TestRequest }; answer: string };
  subscribe_run: { args: { runId: string; channel: CommandChannel<RunEvent> }; answer: RunSnapshot };
  stop_run: { args: Record<string, never>; answer: Run | null };
  active_run: { args: Record<string, never>; answer: Run | null };
  list_runs: { args: { cursor?: RunCursor | null; limit?: number | null }; answer: RunPage };
  get_run: { args: { id: string }; answer: Run | null };
  save_report: { args: { id: string; pdf: number[] }; answer: string | null };
  email_report: { args: { id: string; pdf: number[]; to: string[]; subject: string; body: string }; answer: EmailedReport };
  list_servers: { args: { forceRefresh: boolean }; answer: ServerList };
  probe_servers: { args: Record<string, never>; answer: [string, number][] };
  trace_route: { args: { id: string }; answer: Route };
  update_status: { args: Record<string, never>; answer: UpdateStatus };
  set_update_channel: { args: { channel: UpdateChannel }; answer: UpdateStatus };
  check_for_update: { args: Record<string, never>; answer: AvailableUpdate | null };
  install_update: { args: { onProgress: CommandChannel<UpdateProgress> }; answer: null };
  host_addresses: { args: Record<string, never>; answer: HostAddress[] };
  preview_server_command: { args: { config: HostConfig; alwaysOn: boolean }; answer: string[] };
  always_on_status: { args: Record<string, never>; answer: AlwaysOnStatus };
  enable_always_on: { args: { config: HostConfig }; answer: HostSnapshot };
  start_server: { args: { config: HostConfig }; answer: HostSnapshot };
  stop_server: { args: Record<string, never>; answer: HostSnapshot };
  server_status: { args: Record<string, never>; answer: HostSnapshot };
  subscribe_server: { args: { channel: CommandChannel<HostEvent> }; answer: HostSnapshot };
  account_status: { args: Record<string, never>; answer: AccountStatus };
  sign_in: { args: { email: string; password: string }; answer: AccountStatus };
  verify_sign_in_code: { args: { code: string }; answer: AccountStatus };
  cancel_sign_in_code: { args: Record<string, never>; answer: AccountStatus };
  sign_up: { args: { email: string; password: string; name?: string | null }; answer: AccountStatus };
  confirm_sign_up: { args: { code: string }; answer: AccountStatus };
  resend_sign_up_code: { args: Record<string, never>; answer: null };
  cancel_sign_up: { args: Record<string, never>; answer: AccountStatus };
  forgot_password: { args: { email: string }; answer: null };
  reset_password: { args: { email: string; code: string; password: string }; answer: null };
  set_account_name: { args: { name: string }; answer: AccountStatus };
  mfa_status: { args: Record<string, never>; answer: boolean };
  start_mfa_setup: { args: Record<string, never>; answer: MfaSetup };
  confirm_mfa_setup: { args: { factorId: string; code: string }; answer: boolean };
  disable_mfa: { args: Record<string, never>; answer: boolean };
  sign_out: { args: Record<string, never>; answer: AccountStatus };
  delete_cloud_data: { args: Record<string, never>; answer: AccountStatus };
  set_sync_consent: { args: { enabled: boolean }; answer: AccountStatus };
  set_share_custom_hosts: { args: { enabled: boolean }; answer: AccountStatus };
  upload_earlier_runs: { args: Record<string, never>; answer: AccountStatus };
}

export type CommandName = keyof Commands;

export const COMMAND_NAMES: readonly CommandName[] = [
  "bootstrap",
  "platform",
  "hide_window",
  "confirm_quit",
  "quit_prompt_shown",
  "tray_ready",
  "engine_status",
  "check_options",
  "preview_command",
  "start_run",
  "subscribe_run",
  "stop_run",
  "active_run",
  "list_runs",
  "get_run",
  "save_report",
  "email_report",
  "list_servers",
  "probe_servers",
  "trace_route",
  "update_status",
  "set_update_channel",
  "check_for_update",
  "install_update",
  "host_addresses",
  "preview_server_command",
  "always_on_status",
  "enable_always_on",
  "start_server",
  "stop_server",
  "server_status",
  "subscribe_server",
  "account_status",
  "sign_in",
  "verify_sign_in_code",
  "cancel_sign_in_code",
  "sign_up",
  "confirm_sign_up",
  "resend_sign_up_code",
  "cancel_sign_up",
  "forgot_password",
  "reset_password",
  "set_account_name",
  "mfa_status",
  "start_mfa_setup",
  "confirm_mfa_setup",
  "disable_mfa",
  "sign_out",
  "delete_cloud_data",
  "set_sync_consent",
  "set_share_custom_hosts",
  "upload_earlier_runs"
];
