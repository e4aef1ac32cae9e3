// What a server's listing says it supports, read from the core's verdicts only.
import type { QuickProtocol, Server } from "../records";

export type Tier = 0 | 1 | 2;

export function listsNoUdp(s: Server): boolean {
  return s.listedSupport?.udp === "notListed";
}

export function listsNoReverse(s: Server): boolean {
  return s.listedSupport?.reverse === "notListed";
}

export function runsWholeQuickTest(s: Server): boolean {
  return !listsNoUdp(s) && !listsNoReverse(s);
}

/**
 * 0 runs every step, 1 lacks only the reverse direction, 2 lacks UDP; the core probes in this order.
 * The core ranks the same way again when the run starts (quick_test_tier, sort_targets_by_latency).
 */
export function quickTestTier(s: Server, protocol: QuickProtocol = "both"): Tier {
  if (protocol === "tcp") return listsNoReverse(s) ? 1 : 0;
  if (runsWholeQuickTest(s)) return 0;
  return listsNoUdp(s) ? 2 : 1;
}
