import { useCallback, useEffect, useState } from "react";
import { Alert } from "../../shared/ui/Alert";
import { HostRunning } from "./HostRunning";
import { HostSetup } from "./HostSetup";
import { isHostActive } from "./hostSnapshot";
import { useHostStore } from "./hostStore";
import "./host.css";

/** The Host a Server destination: setup while nothing runs, the running view while a server is on. */
export function HostServerRoute() {
  const ready = useHostStore((s) => s.ready);
  const followLost = useHostStore((s) => s.followLost);
  const active = useHostStore((s) => isHostActive(s.snapshot));
  const [unavailable, setUnavailable] = useState(false);

  const attempt = useCallback(() => {
    useHostStore
      .getState()
      .follow()
      .catch(() => {
        if (!useHostStore.getState().ready) setUnavailable(true);
      });
  }, []);

  useEffect(() => {
    // The store outlives the screen: coming back finds it following already.
    if (!useHostStore.getState().ready) attempt();
  }, [attempt]);

  const follow = () => {
    setUnavailable(false);
    attempt();
  };

  if (!ready) {
    if (!unavailable) return <section className="screen" data-screen="host-server" aria-busy="true" />;
    return (
      <section className="screen" data-screen="host-server">
        <Alert title="Host a Server is unavailable">
          The server&apos;s status could not be read.{" "}
          <button type="button" className="btn-link" onClick={follow}>
            Try again
          </button>
        </Alert>
      </section>
    );
  }
  const lost = followLost ? (
    <Alert title="Lost contact with the server">
      What is shown here may be out of date.{" "}
      <button type="button" className="btn-link" onClick={follow}>
        Try again
      </button>
    </Alert>
  ) : null;
  return active ? <HostRunning banner={lost} /> : <HostSetup banner={lost} />;
}
