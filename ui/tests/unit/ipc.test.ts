import { afterEach, describe, expect, it, vi } from "vitest";
import { channelOf, dispatch, fakeCore, installFakeNative, posted, removeFakeNative, sendOnChannel } from "./fakeNative";
import type { Posted } from "./fakeNative";
import {
  call,
  getRun,
  installUpdate,
  listRuns,
  listServers,
  previewServerCommand,
  signUp,
  subscribeRun,
  subscribeServer,
} from "../../shared/ipc/ipc";
import { createSeqGate } from "../../shared/ipc/seqGate";
import { namesEngine, withoutEngineName } from "../../shared/brand";
import { listen } from "../../shared/ipc/bridge";

afterEach(() => removeFakeNative());

describe("call", () => {
  it.each([
    ["a command error passes unchanged", { kind: "busy", message: "Wait." }, { kind: "busy", message: "Wait." }],
    ["plain text becomes unexpected", "command start_runx not found", { kind: "unexpected", message: "command start_runx not found" }],
    ["a numeric message is not a command error", { kind: "x", message: 5 }, { kind: "unexpected", message: '{"kind":"x","message":5}' }],
    ["null becomes unexpected", null, { kind: "unexpected", message: "null" }],
  ])("%s", async (_name, error, expected) => {
    fakeCore({ bootstrap: () => ({ error }) });
    await expect(call("bootstrap")).rejects.toEqual(expected);
  });

  it("an unknown command and a missing bridge both reject as unexpected", async () => {
    fakeCore({});
    await expect(call("nope" as "bootstrap")).rejects.toMatchObject({ kind: "unexpected", message: "command nope not found" });
    removeFakeNative();
    await expect(call("bootstrap")).rejects.toEqual({ kind: "unexpected", message: "The window bridge is not available." });
    await expect(subscribeRun("r", () => {}, () => {})).rejects.toMatchObject({ kind: "unexpected" });
    await expect(subscribeServer(() => {}, () => {})).rejects.toMatchObject({ kind: "unexpected" });
    await expect(installUpdate(() => {})).rejects.toMatchObject({ kind: "unexpected" });
  });

  it("wrappers send the command's argument keys and defaults", async () => {
    // Only what the page sends: some of these commands are not in the core yet.
    installFakeNative();
    void listServers();
    void listRuns(null);
    void getRun("r1");
    void signUp("a@b.c", "pw");
    void previewServerCommand({ port: 5201, bindAddress: null, stopAfter: "manual" });
    expect(posted.map((p) => [p.cmd, p.args])).toEqual([
      ["list_servers", { forceRefresh: false }],
      ["list_runs", { cursor: null, limit: 50 }],
      ["get_run", { id: "r1" }],
      ["sign_up", { email: "a@b.c", password: "pw", name: null }],
      ["preview_server_command", { config: { port: 5201, bindAddress: null, stopAfter: "manual" }, alwaysOn: false }],
    ]);
  });

  it("installUpdate hands channel messages to its callback", async () => {
    const progress: unknown[] = [];
    installFakeNative((m) => {
      if (m.cmd !== "install_update") return;
      const ch = channelOf(m.args!.onProgress);
      queueMicrotask(() => {
        sendOnChannel(ch, { kind: "downloading", received: 5, total: null });
        sendOnChannel(ch, { kind: "installing" });
        dispatch({ kind: "resolve", id: m.id, value: null });
      });
    });
    await installUpdate((p) => progress.push(p));
    expect(progress).toEqual([{ kind: "downloading", received: 5, total: null }, { kind: "installing" }]);
  });
});

describe("listen", () => {
  it("hands each handler the event's payload until it is removed", async () => {
    installFakeNative();
    const a = vi.fn();
    const b = vi.fn();
    const stopA = await listen("sync:run-rekeyed", a);
    const stopB = await listen("sync:run-rekeyed", b);
    dispatch({ kind: "event", event: "sync:run-rekeyed", payload: { old: "1", new: "2" } });
    stopA();
    stopA();
    await Promise.resolve();
    dispatch({ kind: "event", event: "sync:run-rekeyed", payload: null });
    stopB();
    await Promise.resolve();
    expect(a.mock.calls).toEqual([[{ old: "1", new: "2" }]]);
    expect(b).toHaveBeenCalledTimes(2);
    expect(posted.map((p) => p.kind)).toEqual(["listen", "listen", "unlisten", "unlisten"]);
  });

  it("rejects when the shell is missing", async () => {
    await expect(listen("x", () => {})).rejects.toThrow("The window bridge is not available.");
  });
});

describe("createSeqGate", () => {
  function gate() {
    const log: string[] = [];
    const g = createSeqGate<{ lastSeq: number; epoch?: string }, { seq: number; epoch?: string; kind?: string }>({
      onSnapshot: (s) => log.push(`snap ${s.lastSeq}`),
      onEvent: (e) => log.push(`ev ${e.seq}`),
      onResync: () => log.push("resync"),
      isResync: (e) => e.kind === "resync",
    });
    return { g, log };
  }

  it("drops held events the snapshot covers and resyncs once on a gap", () => {
    const { g, log } = gate();
    g.event({ seq: 5 });
    g.event({ seq: 6 });
    g.snapshot({ lastSeq: 5 });
    g.event({ seq: 8 });
    g.event({ seq: 9 });
    g.event({ kind: "resync", seq: 10 });
    expect(log).toEqual(["snap 5", "ev 6", "resync"]);
  });

  it("resyncs on another epoch and ignores a second snapshot", () => {
    const { g, log } = gate();
    g.snapshot({ lastSeq: 0, epoch: "a" });
    g.snapshot({ lastSeq: 7, epoch: "a" });
    g.event({ seq: 1, epoch: "a" });
    g.event({ seq: 2, epoch: "b" });
    expect(log).toEqual(["snap 0", "ev 1", "resync"]);
  });

  it("a resync marker resyncs", () => {
    const { g, log } = gate();
    g.snapshot({ lastSeq: 3 });
    g.event({ kind: "resync", seq: 0 });
    g.event({ seq: 4 });
    expect(log).toEqual(["snap 3", "resync"]);
  });
});

describe("subscribeServer", () => {
  it("delivers nothing after close, and closes when the call fails", async () => {
    let ch = 0;
    // subscribe_server is not in the core's table yet: answered through the bridge itself.
    const answer = (reply: (m: Posted) => void) =>
      installFakeNative((m) => {
        if (m.cmd === "subscribe_server") queueMicrotask(() => reply(m));
      });
    answer((m) => {
      ch = channelOf(m.args!.channel);
      dispatch({ kind: "resolve", id: m.id, value: { state: "listening", config: null, lastSeq: 2, epoch: "e" } });
    });
    const events = vi.fn();
    const close = await subscribeServer(() => {}, events);
    sendOnChannel(ch, { epoch: "e", seq: 3, kind: { warning: { message: "m" } } });
    close();
    sendOnChannel(ch, { epoch: "e", seq: 4, kind: { warning: { message: "late" } } });
    expect(events).toHaveBeenCalledTimes(1);

    answer((m) => dispatch({ kind: "reject", id: m.id, error: { kind: "hostUnavailable", message: "No." } }));
    await expect(subscribeServer(() => {}, events)).rejects.toEqual({ kind: "hostUnavailable", message: "No." });
  });
});

describe("engine name rules", () => {
  it.each([
    ["IPERF3 failed", "engine failed"],
    ["iperf says hi", "engine says hi"],
    ["iperf2 stays 2", "engine2 stays 2"],
    ["Iperf3iperf", "engineengine"],
    ["nothing here", "nothing here"],
  ])("withoutEngineName(%j)", (input, out) => {
    expect(withoutEngineName(input)).toBe(out);
  });

  it("namesEngine matches any letter case", () => {
    expect(namesEngine("speedtest.IPerf.example")).toBe(true);
    expect(namesEngine("speed.example")).toBe(false);
    expect(namesEngine(null)).toBe(false);
  });
});
