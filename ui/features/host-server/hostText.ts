import { withoutEngineName } from "../../shared/brand";
import type { AlwaysOnStatus, HostAddress, HostDirection, HostFailure } from "../../shared/records";
import { ALWAYS_ON_LIMITS } from "./hostForm";
import { permissionDeniedTitle, PROMPT_TO_INSTALL, PROMPT_TO_REPAIR, promptForPort } from "./linuxWording";

/** Where the other device connects: the bound address alone, else every address listed. */
export function connectAddresses(bindAddress: string | null, addresses: readonly HostAddress[]): string[] {
  return bindAddress ? [bindAddress] : addresses.map((a) => a.address);
}

/** What the client does, seen from the server's direction. */
export function clientVerb(direction: HostDirection): string {
  if (direction === "receiving") return "is sending";
  if (direction === "sending") return "is receiving";
  return "is sending and receiving";
}

export interface FailureText {
  title: string;
  detail: string;
}

// Texts from the server pass the page's scrub too, so no failure ever names the engine.
export function describeFailure(f: HostFailure): FailureText {
  if ("portInUse" in f)
    return {
      title: `Port ${f.portInUse.port} is already in use`,
      detail: "Another program, or another test server, is using it. Choose a different port, or close the other program.",
    };
  if ("addressUnavailable" in f)
    return {
      title: "That network is not available",
      detail: `This computer no longer has ${withoutEngineName(f.addressUnavailable.address) || "that address"}. Choose another under Listen on.`,
    };
  if ("permissionDenied" in f)
    return { title: permissionDeniedTitle(f.permissionDenied.port), detail: "Choose a higher port, such as 5201." };
  if ("engineUnavailable" in f)
    return { title: "The test server could not be started", detail: withoutEngineName(f.engineUnavailable.guidance) };
  return { title: "The server could not start", detail: withoutEngineName(f.other.message) };
}

/** The sentence under the "Keep running after restarts" switch. */
export function alwaysOnNote(
  status: AlwaysOnStatus | null,
  keepRunning: boolean,
  port: number | null,
  failed: boolean,
): string {
  if (!status)
    return failed
      ? "Could not check whether the background service is available. For now the server would run only while the app is open."
      : "Checking whether the background service is available…";
  if (!status.available) return status.unavailableReason ? withoutEngineName(status.unavailableReason) : "Only while the app is open.";
  if (!keepRunning) return "Only while the app is open. The server ends when the app does.";
  if (status.condition === "unverified")
    return "The background service is running but could not be verified, so Start Server will not ask for permission or change anything. Restart this computer, or reinstall the app.";
  const lead = `It will keep running after you close the app and after a restart, even when nobody is signed in. ${ALWAYS_ON_LIMITS}`;
  if (status.condition === "stopped") return lead + PROMPT_TO_REPAIR;
  if (status.condition === "notInstalled") return lead + PROMPT_TO_INSTALL;
  if (port !== null && port !== status.firewallPort) return lead + promptForPort(port);
  return `${lead} The background service is already set up, so Start Server needs no permission prompt.`;
}
