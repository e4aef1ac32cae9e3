// @vitest-environment jsdom
import { act, useEffect } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatch, installFakeNative, posted, removeFakeNative } from "./fakeNative";
import { DEBOUNCE_MS, useOptionsCheck } from "../../shared/run/useOptionsCheck";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Result = ReturnType<typeof useOptionsCheck>;
let latest: Result;
function Probe(props: { host: string; port: string; values: Record<string, string> }) {
  const result = useOptionsCheck(props.host, props.port, props.values);
  useEffect(() => {
    latest = result;
  });
  return null;
}

const checks = () => posted.filter((p) => p.cmd === "check_options");
const answer = (i: number, value: unknown) => dispatch({ kind: "resolve", id: checks()[i].id, value });

beforeEach(() => {
  vi.useFakeTimers();
  installFakeNative();
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeNative();
});

describe("useOptionsCheck", () => {
  it("asks once for a form edited inside the debounce, never shows an older answer", async () => {
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(<Probe host="a" port="" values={{}} />));
    await act(async () => vi.advanceTimersByTime(DEBOUNCE_MS - 20));
    await act(async () => root.render(<Probe host="ab" port="" values={{}} />));
    await act(async () => vi.advanceTimersByTime(DEBOUNCE_MS));
    expect(checks().map((c) => c.args)).toEqual([{ host: "ab", port: "", options: { values: {} } }]);

    // edit again before the answer: the first answer arrives late and is dropped
    await act(async () => root.render(<Probe host="abc" port="" values={{}} />));
    await act(async () => answer(0, { command: ["traffic-engine", "-c", "ab"], error: null }));
    expect(latest.check).toBeNull();
    await act(async () => vi.advanceTimersByTime(DEBOUNCE_MS));
    await act(async () => answer(1, { command: ["traffic-engine", "-c", "abc"], error: null }));
    expect(latest.check?.command).toEqual(["traffic-engine", "-c", "abc"]);
    expect(latest.unavailable).toBe(false);

    // a failed call marks the form unavailable and keeps the last command on screen
    await act(async () => root.render(<Probe host="abc" port="x" values={{}} />));
    expect(latest.check).toBeNull();
    expect(latest.lastCommand).toEqual(["traffic-engine", "-c", "abc"]);
    await act(async () => vi.advanceTimersByTime(DEBOUNCE_MS));
    await act(async () => dispatch({ kind: "reject", id: checks()[2].id, error: "bad arguments" }));
    expect(latest.check).toBeNull();
    expect(latest.unavailable).toBe(true);
    await act(async () => root.unmount());
  });
});
