// The choice the form starts with: a public server from the listed locations, or the person's own.
import { useEffect, useRef, useState } from "react";
import type { Server, ServerGroup } from "../../shared/records";
import { listServers, probeServers } from "../../shared/servers/commands";
import { Segmented } from "../../shared/ui/Segmented";
import { LocationSelect } from "../quick-test/LocationSelect";
import { AUTOMATIC, latencyMap, type Latencies } from "../quick-test/locations";
import { randomLocation } from "./publicTarget";

export type Source = "public" | "own";
const SOURCES = [
  { value: "public" as const, label: "Public server" },
  { value: "own" as const, label: "My own server" },
];
const NONE: Latencies = new Map();
const NO_SERVERS: Server[] = [];
const NO_GROUPS: ServerGroup[] = [];

type List = { servers: Server[]; groups: ServerGroup[] } | null;

export interface Against {
  source: Source;
  /** The person's own choice; a list that fails to load turns to their own server only before it. */
  pick: (source: Source) => void;
  loaded: boolean;
  listFailed: boolean;
  servers: Server[];
  groups: ServerGroup[];
  location: string;
  setLocation: (location: string) => void;
  latencies: Latencies;
  /** Measures the locations' latency, for the chooser that was just opened. */
  measure: () => void;
}

export function useAgainst(): Against {
  const [list, setList] = useState<List>(null);
  const [listFailed, setListFailed] = useState(false);
  const [source, setSource] = useState<Source>("public");
  const picked = useRef(false);
  const [location, setLocation] = useState<string>(AUTOMATIC);
  const [latencies, setLatencies] = useState<Latencies>(NONE);

  useEffect(() => {
    let alive = true;
    const failed = () => {
      if (!alive) return;
      setListFailed(true);
      if (!picked.current) setSource("own");
    };
    listServers().then((l) => {
      if (!alive) return;
      setList({ servers: l.servers, groups: l.groups });
      setLocation(randomLocation(l.servers, l.groups));
      if (l.servers.length === 0) failed();
    }, failed);
    return () => {
      alive = false;
    };
  }, []);

  return {
    source,
    pick: (v) => {
      picked.current = true;
      setSource(v);
    },
    loaded: list !== null,
    listFailed,
    servers: list?.servers ?? NO_SERVERS,
    groups: list?.groups ?? NO_GROUPS,
    location,
    setLocation,
    latencies,
    measure: () =>
      probeServers().then(
        (pairs) => setLatencies(latencyMap(pairs)),
        () => {},
      ),
  };
}

export function TestAgainst({ against }: { against: Against }) {
  const isPublic = against.source === "public";
  return (
    <>
      <Segmented
        legend="Test against"
        name="adv-source"
        items={SOURCES}
        value={against.source}
        onChange={against.pick}
        help={
          isPublic
            ? against.listFailed
              ? "The public server list could not be loaded. Use your own server, or try again later."
              : "Your options are used exactly as set. If a server is busy, the test tries the next free server or port. Public servers need no sign-in."
            : undefined
        }
      />
      {isPublic && !against.listFailed && against.loaded ? (
        <LocationSelect
          servers={against.servers}
          groups={against.groups}
          latencies={against.latencies}
          value={against.location}
          onChange={against.setLocation}
          onOpen={against.measure}
        />
      ) : null}
    </>
  );
}
