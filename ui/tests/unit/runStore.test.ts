import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { channelOf, fakeCore, removeFakeNative, sendOnChannel } from "./fakeNative";
import { metrics, sample, server, snapshot } from "../fixtures.mjs";
import { phaseOf, useRunStore } from "../../shared/run/runStore";
import { createSnapshotGate } from "../../shared/ipc/snapshotGate";
import { messageOf, startAndFollow } from "../../shared/run/startAndFollow";
import type { RunEvent, RunSnapshot } from "../../shared/records";

const flush = () => new Promise((r) => setTimeout(r, 0));
const store = () => useRunStore.getState();
const iv = (seq: number, t: number, mbps = 50, runId = "run-1"): RunEvent => ({
  interval: { run_id: runId, seq, sample: sample(t, "download", mbps) },
});

/** A core whose subscribe_run sends `early` on the channel before it answers. */
function core(snaps: Record<string, RunSnapshot[]>, early: RunEvent[] = []) {
  const channels: number[] = [];
  const counts: Record<string, number> = {};
  fakeCore({
    subscribe_run: (args) => {
      const id = args.runId as string;
      const ch = channelOf(args.channel);
      channels.push(ch);
      const n = (counts[id] = (counts[id] ?? 0) + 1);
      if (n === 1) for (const e of early) sendOnChannel(ch, e);
      const list = snaps[id];
      if (!list) return { error: { kind: "unknownRun", message: "That test is no longer available." } };
      return { value: list[Math.min(n, list.length) - 1] };
    },
  });
  return channels;
}

beforeEach(() => store().reset());
afterEach(() => removeFakeNative());

describe("snapshot gate", () => {
  it("holds events until the snapshot and drops intervals it covers", () => {
    const seen: string[] = [];
    const gate = createSnapshotGate(
      (s) => seen.push(`snap ${s.lastSeq}`),
      (e) => seen.push(Object.keys(e)[0] + ("interval" in e ? ` ${e.interval.seq}` : "")),
    );
    gate.event(iv(2, 2));
    gate.event(iv(3, 3));
    gate.event({ log: { run_id: "run-1", line: "x" } });
    gate.snapshot(snapshot([sample(1, "download", 1), sample(2, "download", 1)]));
    gate.snapshot(snapshot());
    gate.event(iv(4, 4));
    expect(seen).toEqual(["snap 2", "interval 3", "log", "interval 4"]);
  });
});

describe("useRunStore", () => {
  it("an early completed event is applied after the snapshot, an early interval once", async () => {
    const early: RunEvent[] = [iv(2, 2), iv(3, 3), { completed: { run_id: "run-1", metrics, verdict: "good" } }];
    core({ "run-1": [snapshot([sample(1, "download", 10), sample(2, "download", 20)])] }, early);
    await store().follow("run-1");
    expect(store().state).toBe("completed");
    expect(store().verdict).toBe("good");
    expect(store().samples.map((s) => s.endSeconds)).toEqual([1, 2, 3]);
    expect(store().lastSeq).toBe(3);
    expect(store().finishedAt).not.toBeNull();
    expect(phaseOf(store().state)).toBe("done");
  });

  it("takes its fields from the snapshot's run and config", async () => {
    const snap = snapshot([], {
      config: { ...snapshot().run.config, dataLimitMb: 200, limit: { seconds: 15 }, protocol: "udp" },
      skippedLegs: undefined as never,
    });
    core({ "run-1": [snap] });
    await store().follow("run-1");
    expect(store()).toMatchObject({
      runId: "run-1", state: "running", mode: "simple", protocol: "udp", direction: "download",
      legSeconds: 15, limits: { dataLimitMb: 200, bitrateMbps: null }, skippedLegs: [],
    });
  });

  it("a second follow silences the first subscription", async () => {
    const channels = core({ "run-1": [snapshot()], "run-2": [snapshot([], { id: "run-2" })] });
    await store().follow("run-1");
    await store().follow("run-2");
    sendOnChannel(channels[0], iv(1, 1, 999, "run-1"));
    sendOnChannel(channels[0], { stateChanged: { run_id: "run-1", state: "cancelled" } });
    expect(store().runId).toBe("run-2");
    expect(store().samples).toEqual([]);
    expect(store().state).toBe("running");
  });

  it("started mid-run clears the samples and shows connecting", async () => {
    const channels = core({ "run-1": [snapshot([sample(1, "download", 10)])] });
    await store().follow("run-1");
    sendOnChannel(channels[0], { started: { run_id: "run-1", server, command_line: ["traffic-engine", "-c", "b"], skipped_legs: [] } });
    expect(store().samples).toEqual([]);
    expect(store().state).toBe("connecting");
    expect(store().lastSeq).toBe(1);
    expect(store().commandLine).toEqual(["traffic-engine", "-c", "b"]);
  });

  it.each(["cancelled", "failed"] as const)("a run %s early gets its final figures from one more subscription", async (how) => {
    const final = snapshot([], { state: how, metrics: { ...metrics, downloadMbps: 42 }, finishedAt: "2026-12-19T03:01:00Z" });
    const channels = core({ "run-1": [snapshot([sample(1, "download", 10)]), final] });
    await store().follow("run-1");
    sendOnChannel(
      channels[0],
      how === "cancelled"
        ? { stateChanged: { run_id: "run-1", state: "cancelled" } }
        : { failed: { run_id: "run-1", failure: "serverBusy" } },
    );
    await flush();
    await flush();
    expect(channels).toHaveLength(2);
    expect(store().state).toBe(how);
    expect(store().metrics?.downloadMbps).toBe(42);
    expect(store().finishedAt).toBe("2026-12-19T03:01:00Z");
    // the second subscription's events are ignored
    sendOnChannel(channels[1], { log: { run_id: "run-1", line: "late" } });
    expect(store().log).toEqual([]);
  });

  it("follow rejects with the command error; renameRun touches only the held run", async () => {
    core({});
    await expect(store().follow("gone")).rejects.toEqual({ kind: "unknownRun", message: "That test is no longer available." });
    core({ "run-1": [snapshot()] });
    await store().follow("run-1");
    store().renameRun("other", "x");
    expect(store().runId).toBe("run-1");
    store().renameRun("run-1", "run-9");
    expect(store().runId).toBe("run-9");
    expect(store().state).toBe("running");
  });

  it("applyEvent: log lines append, legStarted sets the leg, stale intervals are dropped", () => {
    store().applySnapshot(snapshot([sample(1, "download", 1)], { log: ["a"] }));
    store().applyEvent({ log: { run_id: "run-1", line: "b" } });
    store().applyEvent({ legStarted: { run_id: "run-1", leg: { index: 1, total: 3, kind: "tcpUpload", commandLine: [] } } });
    store().applyEvent(iv(1, 1, 500));
    store().applyEvent(iv(2, 2, 5));
    expect(store().log).toEqual(["a", "b"]);
    expect(store().leg?.kind).toBe("tcpUpload");
    expect(store().samples.map((s) => s.bitsPerSecond)).toEqual([1e6, 5e6]);
  });

  it("phaseOf", () => {
    expect([null, "queued", "finalising", "interrupted", "failed"].map((s) => phaseOf(s as never))).toEqual([
      "idle", "live", "live", "done", "done",
    ]);
  });
});


describe("startAndFollow", () => {
  it("starts, then follows the answered id; rejects with whichever step failed", async () => {
    const request = { mode: "simple" as const, automatic: true, targets: [server], options: {} };
    fakeCore({
      start_run: () => ({ value: "run-7" }),
      subscribe_run: () => ({ value: snapshot([], { id: "run-7" }) }),
    });
    await expect(startAndFollow(request)).resolves.toBe("run-7");
    expect(store().runId).toBe("run-7");

    fakeCore({ start_run: () => ({ error: { kind: "engineUnavailable", message: "Install the engine." } }) });
    const failure = await startAndFollow(request).catch((e) => e);
    expect(messageOf(failure)).toBe("Install the engine.");
    expect(messageOf(new Error("boom"))).toBe("boom");
    expect(messageOf("plain")).toBe("plain");
  });
});
