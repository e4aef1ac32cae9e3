// The run and server-list commands the test screens call.
export { getActiveRun, listServers, probeServers, startRun, stopRun } from "../ipc/ipc";
