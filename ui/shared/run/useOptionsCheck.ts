import { useEffect, useRef, useState } from "react";
import { checkOptions } from "../ipc/ipc";
import type { OptionsCheck } from "../records";

export const DEBOUNCE_MS = 120;

interface Stored {
  key: string;
  check: OptionsCheck | null;
}

/** Debounced core check of a form; an answer for an older form never shows as `check`. */
export function useOptionsCheck(host: string, port: string, values: Record<string, string>) {
  const key = JSON.stringify([host, port, values]);
  const [stored, setStored] = useState<Stored | null>(null);
  const latest = useRef(0);

  useEffect(() => {
    const ticket = ++latest.current;
    const timer = setTimeout(() => {
      checkOptions(host, port, { values }).then(
        (check) => {
          if (ticket === latest.current) setStored({ key, check });
        },
        () => {
          if (ticket === latest.current) setStored({ key, check: null });
        },
      );
    }, DEBOUNCE_MS);
    return () => clearTimeout(timer);
    // key covers host, port and values
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  const fresh = stored !== null && stored.key === key;
  return {
    check: fresh ? stored.check : null,
    lastCommand: stored?.check?.command ?? [],
    unavailable: fresh && stored.check === null,
  };
}
