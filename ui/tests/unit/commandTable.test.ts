// @vitest-environment jsdom
// The fake cores answer only commands of the real core's table (the generated bindings).
import { afterEach, describe, expect, it, vi } from "vitest";
import { COMMAND_NAMES } from "../../bindings/commands";
import { plannedCommandNames, realCommandNames, withRealCommands } from "../browser/commandNames.mjs";
import { installFakeCore } from "../browser/fakeCore.mjs";
import { fakeCore, removeFakeNative } from "./fakeNative";

afterEach(() => removeFakeNative());

describe("fake cores and the real command table", () => {
  it("the browser tests read the same names the page is typed with", () => {
    expect(realCommandNames()).toEqual([...COMMAND_NAMES]);
  });

  it("the browser fake answers only commands the core has, or planned ones a test names, and refuses the rest", async () => {
    const settled: [number, boolean, unknown][] = [];
    const w = window as unknown as Record<string, unknown>;
    w.__VANTREL_INTERNAL__ = { settle: (id: number, ok: boolean, v: unknown) => settled.push([id, ok, v]), deliver: () => {} };
    // A core without the hosting addresses: the fake refuses them as that core would.
    installFakeCore({ commands: COMMAND_NAMES.filter((name) => name !== "host_addresses") });
    const fake = w.__fake as { answers: string[] };
    const planned = plannedCommandNames();
    expect(fake.answers.filter((name) => !COMMAND_NAMES.includes(name as never) && !planned.includes(name))).toEqual([]);
    expect(fake.answers).toContain("account_status");

    const post = (w.webkit as { messageHandlers: { vantrel: { postMessage(t: string): void } } }).messageHandlers.vantrel;
    post.postMessage(JSON.stringify({ id: 1, cmd: "no_such_command", args: "{}" }));
    post.postMessage(JSON.stringify({ id: 2, cmd: "account_status", args: "{}" }));
    post.postMessage(JSON.stringify({ id: 3, cmd: "host_addresses", args: "{}" }));
    await new Promise((r) => setTimeout(r, 5));
    expect(settled.find(([id]) => id === 1)).toEqual([1, false, "command no_such_command not found"]);
    expect(settled.find(([id]) => id === 2)?.[1]).toBe(true);
    expect(settled.find(([id]) => id === 3)).toEqual([3, false, "command host_addresses not found"]);

    settled.length = 0;
    // A planned name that has since moved into the core's table is simply real.
    installFakeCore(withRealCommands({ planned: ["host_addresses"] }));
    const post2 = (w.webkit as { messageHandlers: { vantrel: { postMessage(t: string): void } } }).messageHandlers.vantrel;
    post2.postMessage(JSON.stringify({ id: 4, cmd: "host_addresses", args: "{}" }));
    await vi.waitFor(() => expect(settled).toEqual([[4, true, []]]));
    expect(() => withRealCommands({ planned: ["no_such_command"] })).toThrow("neither in the core's table nor planned by the page: no_such_command");
  });

  it("the unit fake refuses to answer a command the core does not have", () => {
    expect(() => fakeCore({ no_such_command: () => ({ value: {} }) })).toThrow("the real core has no command no_such_command");
    expect(() => fakeCore({ account_status: () => ({ value: {} }), "window:isMaximized": () => ({ value: false }) })).not.toThrow();
  });
});
