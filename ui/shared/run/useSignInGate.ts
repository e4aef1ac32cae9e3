import { useEffect, useState } from "react";
import { getAccountStatus } from "../ipc/ipc";

export type SignInGate = "checking" | "ready" | "signIn" | "expired";

/** The account's sign-in state, read once when a test screen opens; an unreadable status lets tests run. */
export function useSignInGate(): SignInGate {
  const [gate, setGate] = useState<SignInGate>("checking");
  useEffect(() => {
    let alive = true;
    getAccountStatus().then(
      (s) => {
        if (!alive) return;
        if (!s.available || s.state === "signedIn") setGate("ready");
        else setGate(s.state === "expired" ? "expired" : "signIn");
      },
      () => alive && setGate("ready"),
    );
    return () => {
      alive = false;
    };
  }, []);
  return gate;
}
