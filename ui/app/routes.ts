import type { IconName } from "../shared/ui/Icon";

export type RouteId = "quick-test" | "custom-server" | "advanced-test" | "host-server" | "history" | "account";

export interface RouteEntry {
  id: RouteId;
  label: string;
  icon: IconName;
}

export const ROUTES: readonly RouteEntry[] = [
  { id: "quick-test", label: "Quick Test", icon: "speed" },
  { id: "custom-server", label: "Custom Server", icon: "server" },
  { id: "advanced-test", label: "Advanced Test", icon: "tune" },
  { id: "host-server", label: "Host a Server", icon: "router" },
  { id: "history", label: "History", icon: "history" },
];

/** The release switch: destinations listed here stay visible but cannot be entered. */
export const LOCKED_ROUTES: ReadonlySet<RouteId> = new Set<RouteId>(["custom-server", "advanced-test", "host-server"]);

export function isRouteLocked(id: RouteId): boolean {
  return LOCKED_ROUTES.has(id);
}
