// The run and server-list commands the test screens call, kept apart so they can move onto the
// generated command table in one step.
import { call } from "../ipc/ipc";
import type { Run, ServerList, TestRequest } from "../records";

export const listServers = (forceRefresh = false) => call<ServerList>("list_servers", { forceRefresh });
/** The core's fresh round-trip readings, as [server id, milliseconds] pairs. */
export const probeServers = () => call<[string, number][]>("probe_servers");
export const startRun = (request: TestRequest) => call<string>("start_run", { request });
export const stopRun = () => call<Run | null>("stop_run");
export const getActiveRun = () => call<Run | null>("active_run");
