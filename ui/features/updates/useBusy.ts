import { useRunStore } from "../../shared/run/runStore";
import { testInFlight } from "./updateStore";

/** Whether a test is in flight: every Update now waits for it. */
export function useBusy(): boolean {
  return useRunStore((s) => testInFlight(s.state));
}
