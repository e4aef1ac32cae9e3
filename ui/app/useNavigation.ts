import { useCallback, useState } from "react";
import { isRouteLocked, type RouteId } from "./routes";
import type { AuthMode } from "../features/auth/auth";

export type { AuthMode } from "../features/auth/auth";

/** The page's one piece of navigation state; locked destinations are never entered. */
export function useNavigation() {
  const [route, setRouteState] = useState<RouteId>("quick-test");
  const [authMode, setAuthMode] = useState<AuthMode | null>(null);
  const setRoute = useCallback((id: RouteId) => {
    if (!isRouteLocked(id)) setRouteState(id);
  }, []);
  const toSignIn = useCallback((mode: AuthMode = "signIn") => setAuthMode(mode), []);
  const closeSignIn = useCallback(() => setAuthMode(null), []);
  return { route, setRoute, authMode, toSignIn, closeSignIn };
}
