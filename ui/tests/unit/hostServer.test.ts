import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { vi } from "vitest";
import { ALWAYS_ON_LIMITS, parsePort, toHostConfig } from "../../features/host-server/hostForm";
import { chartPoints, chartTop } from "../../features/host-server/hostChart";
import { applyHostEvent, EMPTY_SNAPSHOT, latestMbps } from "../../features/host-server/hostSnapshot";
import { resetHostStore, useHostStore } from "../../features/host-server/hostStore";
import { alwaysOnNote, connectAddresses, describeFailure } from "../../features/host-server/hostText";
import type { HostEvent, HostSnapshot } from "../../shared/records";
import {
  activeTest,
  alwaysOn,
  HOST_EPOCH,
  hostConfig,
  hostEvent,
  hostSample,
  hostSession,
  hostSnapshot,
  NO_SERVICE,
  sessionTest,
} from "../fixtures.mjs";
import { channelOf, dispatch, installFakeNative, removeFakeNative, sendOnChannel } from "./fakeNative";

const fold = (events: HostEvent[], from: HostSnapshot = EMPTY_SNAPSHOT) => events.reduce(applyHostEvent, from);

describe("applyHostEvent", () => {
  it("folds a server's life: start, listen, one client's test, its end", () => {
    const events = hostSession({ seconds: 3, mbps: 90 });
    const during = fold(events.slice(0, -1));
    expect(during).toMatchObject({ state: "listening", lastSeq: 6, active: activeTest(), restarts: 0 });
    expect(during.samples.map((s) => s.endSeconds)).toEqual([1, 2, 3]);
    expect(latestMbps(during)).toBe(90);

    const after = fold(events);
    expect(after).toMatchObject({ state: "listening", lastSeq: 7, active: null, samples: [] });
    expect(after.sessions).toHaveLength(1);
    expect(latestMbps(after)).toBeNull();
  });

  const inTest = hostSnapshot({
    state: "listening", lastSeq: 10, config: hostConfig(), active: activeTest(), samples: [hostSample(1, 50)],
    restarts: 2, warning: "w", failure: { other: { message: "old" } }, stopReason: "timeUp",
  });
  it.each([
    ["starting", { starting: { config: hostConfig({ port: 6000 }) } }, { state: "starting", config: hostConfig({ port: 6000 }), restarts: 0, warning: null, failure: null, stopReason: null }],
    ["restarting", { restarting: { attempt: 1, delayMs: 1000, reason: "ended" } }, { state: "restarting", restarts: 3 }],
    ["stopped", { stopped: { reason: "userRequested" } }, { state: "stopped", stopReason: "userRequested" }],
    ["failed", { failed: { failure: { portInUse: { port: 5201 } } } }, { state: "failed", failure: { portInUse: { port: 5201 } } }],
    ["testFinished", { testFinished: { test: sessionTest() } }, { state: "listening", sessions: [sessionTest()] }],
  ] as const)("%s ends the test in progress", (_, kind, expected) => {
    const next = applyHostEvent(inTest, hostEvent(11, kind as HostEvent["kind"]));
    expect(next).toMatchObject({ ...expected, lastSeq: 11, active: null, samples: [] });
  });

  it("a client's connection clears the last samples; a warning stays until the next start", () => {
    const next = fold([hostEvent(11, { warning: { message: "Protection is off." } }), hostEvent(12, { clientConnected: { test: activeTest({ client: "10.0.0.9" }) } })], inTest);
    expect(next).toMatchObject({ warning: "Protection is off.", samples: [], active: { client: "10.0.0.9" }, state: "listening" });
  });

  it("an event already folded changes nothing; a resync marker only moves the number", () => {
    expect(applyHostEvent(inTest, hostEvent(10, { listening: { port: 1 } }))).toBe(inTest);
    expect(applyHostEvent(inTest, hostEvent(3, { stopped: { reason: "userRequested" } }))).toBe(inTest);
    expect(applyHostEvent(inTest, hostEvent(12, "resync"))).toEqual({ ...inTest, lastSeq: 12 });
  });

  it("keeps the newest 3600 samples and 100 sessions", () => {
    const samples = Array.from({ length: 3600 }, (_, i) => hostSample(i + 1, 1));
    const sessions = Array.from({ length: 100 }, (_, i) => sessionTest({ client: `c${i}` }));
    const full = hostSnapshot({ state: "listening", active: activeTest(), samples, sessions });
    const more = fold([hostEvent(1, { interval: { sample: hostSample(3601, 2) } }), hostEvent(2, { testFinished: { test: sessionTest({ client: "new" }) } })], full);
    const afterInterval = applyHostEvent(full, hostEvent(1, { interval: { sample: hostSample(3601, 2) } }));
    expect(afterInterval.samples).toHaveLength(3600);
    expect(afterInterval.samples[0].endSeconds).toBe(2);
    expect(afterInterval.samples.at(-1)!.endSeconds).toBe(3601);
    expect(more.sessions).toHaveLength(100);
    expect(more.sessions[0].client).toBe("c1");
    expect(more.sessions.at(-1)!.client).toBe("new");
  });
});

describe("the host form", () => {
  it.each([
    ["5201", 5201],
    ["  5201 ", 5201],
    ["05201", 5201],
    ["1", 1],
    ["65535", 65535],
    ["65536", null],
    ["0", null],
    ["+5201", null],
    ["5201a", null],
    ["", null],
    ["000001", null],
    ["52 01", null],
    ["5e3", null],
  ])("parsePort(%j) is %j", (text, port) => {
    expect(parsePort(text)).toBe(port);
  });

  it("turns the choices into a configuration", () => {
    expect(toHostConfig({ port: " 6000", listenOn: "all", stop: "one" })).toEqual({ port: 6000, bindAddress: null, stopAfter: "oneTest" });
    expect(toHostConfig({ port: "5201", listenOn: "192.168.1.5", stop: "hour" })).toEqual({ port: 5201, bindAddress: "192.168.1.5", stopAfter: { minutes: { minutes: 60 } } });
    expect(toHostConfig({ port: "5201", listenOn: "all", stop: "manual" })?.stopAfter).toBe("manual");
    expect(toHostConfig({ port: "70000", listenOn: "all", stop: "manual" })).toBeNull();
  });
});

describe("alwaysOnNote", () => {
  const lead = `It will keep running after you close the app and after a restart, even when nobody is signed in. ${ALWAYS_ON_LIMITS}`;
  it.each([
    ["no answer yet", null, true, 5201, false, "Checking whether the background service is available…"],
    ["no answer, asking failed", null, true, 5201, true, "Could not check whether the background service is available. For now the server would run only while the app is open."],
    ["unavailable with a reason", NO_SERVICE, true, 5201, false, NO_SERVICE.unavailableReason],
    ["unavailable without one", alwaysOn({ available: false, unavailableReason: null }), true, 5201, false, "Only while the app is open."],
    ["switch off", alwaysOn(), false, 5201, false, "Only while the app is open. The server ends when the app does."],
    ["unverified", alwaysOn({ condition: "unverified", firewallPort: null }), true, 5201, false, "The background service is running but could not be verified, so Start Server will not ask for permission or change anything. Restart this computer, or reinstall the app."],
    ["stopped", alwaysOn({ condition: "stopped" }), true, 5201, false, `${lead} The background service is set up but stopped. When you press Start Server, the system will ask for administrator permission once, to repair it and start it.`],
    ["not installed", alwaysOn({ condition: "notInstalled", installed: false, firewallPort: null }), true, 5201, false, `${lead} When you press Start Server, the system will ask for administrator permission once, to install a small background service and open this port in the firewall, if one is active.`],
    ["ready, another port", alwaysOn(), true, 6000, false, `${lead} The system will ask for administrator permission again, to open port 6000 in the firewall, if one is active.`],
    ["ready, no port opened yet", alwaysOn({ firewallPort: null }), true, 5201, false, `${lead} The system will ask for administrator permission again, to open port 5201 in the firewall, if one is active.`],
    ["ready, same port", alwaysOn(), true, 5201, false, `${lead} The background service is already set up, so Start Server needs no permission prompt.`],
    ["ready, port not valid", alwaysOn(), true, null, false, `${lead} The background service is already set up, so Start Server needs no permission prompt.`],
  ] as const)("%s", (_, status, keep, port, failed, note) => {
    expect(alwaysOnNote(status, keep, port, failed)).toBe(note);
  });
});

describe("failure and address texts", () => {
  it("describes each failure and never names the engine", () => {
    expect(describeFailure({ portInUse: { port: 5201 } }).title).toBe("Port 5201 is already in use");
    expect(describeFailure({ addressUnavailable: { address: "" } }).detail).toBe("This computer no longer has that address. Choose another under Listen on.");
    expect(describeFailure({ addressUnavailable: { address: "10.0.0.2" } }).detail).toBe("This computer no longer has 10.0.0.2. Choose another under Listen on.");
    expect(describeFailure({ permissionDenied: { port: 80 } })).toEqual({ title: "The system would not let the server use port 80", detail: "Choose a higher port, such as 5201." });
    expect(describeFailure({ engineUnavailable: { guidance: "Install IPERF3 or iperf again." } })).toEqual({ title: "The test server could not be started", detail: "Install engine or engine again." });
    expect(describeFailure({ other: { message: "iperf3 said no." } })).toEqual({ title: "The server could not start", detail: "engine said no." });
  });

  it("offers the bound address alone, else every listed one", () => {
    const list = [{ name: "eth0", address: "192.168.1.5" }, { name: "wlan0", address: "10.0.0.7" }];
    expect(connectAddresses(null, list)).toEqual(["192.168.1.5", "10.0.0.7"]);
    expect(connectAddresses("10.0.0.7", list)).toEqual(["10.0.0.7"]);
    expect(connectAddresses(null, [])).toEqual([]);
  });
});

describe("the chart's scale", () => {
  it.each([
    [[], 10],
    [[0, 0], 10],
    [[94], 110],
    [[5], 6],
    [[9.99], 11],
    [[10], 20],
    [[950, 12], 1100],
    [[1000], 2000],
    [[0.5], 0.6],
    [[0.042], 0.05],
  ])("values %j give the top %j", (values, top) => {
    expect(chartTop(values)).toBe(top);
  });

  it("places samples on a span of at least 10 s, to one decimal", () => {
    expect(chartPoints([hostSample(1, 94), hostSample(2, 0)], 110)).toEqual([
      { x: 32, y: 20.3 },
      { x: 64, y: 116 },
    ]);
    expect(chartPoints([hostSample(10, 55), hostSample(20, 110)], 110).map((p) => [p.x, p.y])).toEqual([
      [160, 60],
      [320, 4],
    ]);
  });
});

// ---- the store following a hosted server through the sequence gate ----

interface Sub {
  id: number;
  channel: number;
}

/** A core whose subscriptions the test answers one by one; always_on_status answers `status`. */
function hostCore(status: () => { value?: unknown; error?: unknown } = () => ({ value: alwaysOn() })) {
  const subs: Sub[] = [];
  let statusCalls = 0;
  installFakeNative((m) => {
    if (m.kind !== "invoke") return;
    if (m.cmd === "subscribe_server") subs.push({ id: m.id!, channel: channelOf(m.args!.channel) });
    if (m.cmd === "always_on_status") {
      statusCalls++;
      const r = status();
      queueMicrotask(() => dispatch("error" in r ? { kind: "reject", id: m.id, error: r.error } : { kind: "resolve", id: m.id, value: r.value }));
    }
  });
  return {
    subs,
    statusCalls: () => statusCalls,
    answer: (i: number, s: HostSnapshot) => dispatch({ kind: "resolve", id: subs[i].id, value: s }),
    fail: (i: number) => dispatch({ kind: "reject", id: subs[i].id, error: { kind: "hostUnavailable", message: "No." } }),
    send: (i: number, ...events: HostEvent[]) => events.forEach((e) => sendOnChannel(subs[i].channel, e)),
  };
}

const host = () => useHostStore.getState();
const listening = (lastSeq: number, over: Partial<HostSnapshot> = {}) =>
  hostSnapshot({ state: "listening", config: hostConfig(), lastSeq, ...over });
const warning = (seq: number, epoch = HOST_EPOCH) => hostEvent(seq, { warning: { message: `w${seq}` } }, epoch);

describe("following the hosted server", () => {
  beforeEach(() => resetHostStore());
  afterEach(() => {
    resetHostStore();
    removeFakeNative();
  });

  it("applies events that came before the snapshot after it, skipping those it holds, then asks who holds the server", async () => {
    const core = hostCore();
    const following = host().follow();
    expect(host().ready).toBe(false);
    core.send(0, warning(4), warning(5), warning(6));
    core.answer(0, listening(5));
    await following;
    expect(host()).toMatchObject({ ready: true, followLost: false });
    expect(host().snapshot).toMatchObject({ lastSeq: 6, warning: "w6" });
    core.send(0, warning(7));
    expect(host().snapshot.warning).toBe("w7");
    await vi.waitFor(() => expect(host().alwaysOn).toEqual(alwaysOn()));
    expect(core.statusCalls()).toBe(1);
  });

  it.each([
    ["a gap", [warning(3)]],
    ["another epoch, even in order", [warning(2, "other-epoch")]],
    ["the core's resync marker", [hostEvent(2, "resync")]],
  ])("%s follows again, once, and the old stream is never folded", async (_, events) => {
    const core = hostCore();
    const first = host().follow();
    core.answer(0, listening(1));
    await first;
    core.send(0, warning(1), ...events, warning(2), warning(3), hostEvent(4, "resync"));
    expect(core.subs).toHaveLength(2);
    expect(host().snapshot).toMatchObject({ lastSeq: 1, warning: null });
    core.answer(1, listening(9, { warning: "fresh" }));
    await vi.waitFor(() => expect(host().snapshot.lastSeq).toBe(9));
    // The first subscription is closed: nothing more arrives from it.
    core.send(0, warning(10));
    core.send(1, warning(10));
    expect(host().snapshot.warning).toBe("w10");
    core.send(0, warning(11));
    expect(host().snapshot.lastSeq).toBe(10);
    expect(core.subs).toHaveLength(2);
  });

  it("a failed follow after lost events marks the view stale, keeps it, and a later follow clears the mark", async () => {
    const core = hostCore();
    const first = host().follow();
    core.answer(0, listening(1, { active: activeTest() }));
    await first;
    core.send(0, warning(5));
    core.fail(1);
    await vi.waitFor(() => expect(host().followLost).toBe(true));
    expect(host().snapshot.active).toEqual(activeTest());
    const again = host().follow();
    core.answer(2, listening(6));
    await again;
    expect(host().followLost).toBe(false);

    // A re-follow that fails after a newer follow began says nothing: the newer one decides.
    core.send(2, warning(9));
    const newer = host().follow();
    core.fail(3);
    core.answer(4, listening(9));
    await newer;
    expect(core.subs).toHaveLength(5);
    expect(host().followLost).toBe(false);
  });

  it("only the newest follow writes: an older answer is closed at once", async () => {
    const core = hostCore();
    const older = host().follow();
    const newer = host().follow();
    core.answer(1, listening(3, { warning: "newer" }));
    await newer;
    core.answer(0, listening(50, { warning: "older" }));
    await older;
    core.send(0, warning(51));
    expect(host().snapshot).toMatchObject({ lastSeq: 3, warning: "newer" });
    core.send(1, warning(4));
    expect(host().snapshot.lastSeq).toBe(4);
  });

  it("a failed first follow rejects and leaves the store not ready", async () => {
    const core = hostCore();
    const following = host().follow();
    core.fail(0);
    await expect(following).rejects.toEqual({ kind: "hostUnavailable", message: "No." });
    expect(host().ready).toBe(false);
  });

  it("a failed status request keeps the earlier answer", async () => {
    let fail = false;
    hostCore(() => (fail ? { error: { kind: "unexpected", message: "x" } } : { value: alwaysOn({ serviceActive: true }) }));
    await host().refreshAlwaysOn();
    fail = true;
    await host().refreshAlwaysOn();
    expect(host()).toMatchObject({ alwaysOn: alwaysOn({ serviceActive: true }), alwaysOnFailed: true });
    fail = false;
    await host().refreshAlwaysOn();
    expect(host().alwaysOnFailed).toBe(false);
  });
});
