// Generated from the command table of app by commands_bindgen.
// Do not edit: build the `bindings` target instead.

import type { AccountStatus, AlwaysOnStatus, Bootstrap, EmailedReport, EngineStatus, HostAddress, HostConfig, HostEvent, HostSnapshot, OptionValues, OptionsCheck, Os, Route, Run, RunCursor, RunEvent, RunPage, RunSnapshot, ServerList, TestConfig, TestRequest } from "../shared/records";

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
  host_addresses: { args: Record<string, never>; answer: HostAddress[] };
  preview_server_command: { args: { config: HostConfig; alwaysOn: boolean }; answer: string[] };
  always_on_status: { args: Record<string, never>; answer: AlwaysOnStatus };
  enable_always_on: { args: { config: HostConfig }; answer: HostSnapshot };
  start_server: { args: { config: HostConfig }; answer: HostSnapshot };
  stop_server: { args: Record<string, never>; answer: HostSnapshot };
  server_status: { args: Record<string, never>; answer: HostSnapshot };
  subscribe_server: { args: { channel: CommandChannel<HostEvent> }; answer: HostSnapshot };
  account_status: { args: Record<string, never>; answer: AccountStatus };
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
  "host_addresses",
  "preview_server_command",
  "always_on_status",
  "enable_always_on",
  "start_server",
  "stop_server",
  "server_status",
  "subscribe_server",
  "account_status"
];
