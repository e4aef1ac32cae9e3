import { useEffect, useState } from "react";
import { getAccountStatus } from "../../shared/ipc/ipc";
import { gateOf, type SignInGate } from "./auth";

/** The account's sign-in state, read once when a test screen opens; an unreadable status lets tests run. */
export function useSignInGate(): SignInGate {
  const [gate, setGate] = useState<SignInGate>("checking");
  useEffect(() => {
    let alive = true;
    getAccountStatus().then(
      (s) => alive && setGate(gateOf(s)),
      () => alive && setGate("ready"),
    );
    return () => {
      alive = false;
    };
  }, []);
  return gate;
}
