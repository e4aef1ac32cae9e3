import { describe, expect, it } from "vitest";
import type { Server, ServerGroup } from "../../shared/records";
import { quickTestTier } from "../../shared/servers/listedSupport";
import { buildQuickTestRequest } from "../../features/quick-test/QuickTestHome";
import { entries, locations, matches, fold, popupFit, shownRows } from "../../features/quick-test/locations";
import { aboutHowLong, dataUseText, estimateSeconds, formatMb, showsLongTestWarning } from "../../features/quick-test/quickDuration";
import { server } from "../fixtures.mjs";

type Support = "listed" | "notListed" | "unknown";
function srv(id: string, city: string | null, country: string | null, over: Partial<Server> = {}, rev: Support = "unknown", udp: Support = "unknown"): Server {
  return { ...server, id, host: `${id}.example.net`, label: id, city, country, listedSupport: { reverse: rev, udp }, ...over };
}
const group = (id: string, ...serverIds: string[]): ServerGroup => ({ id, label: id, serverIds });

describe("listed support tiers", () => {
  it.each([
    ["unknown", "unknown", "both", 0],
    ["notListed", "listed", "both", 1],
    ["listed", "notListed", "both", 2],
    ["notListed", "notListed", "both", 2],
    ["listed", "notListed", "tcp", 0],
    ["notListed", "listed", "tcp", 1],
  ] as const)("reverse %s, udp %s, protocol %s: tier %i", (rev, udp, protocol, tier) => {
    expect(quickTestTier(srv("a", "X", "Y", {}, rev, udp), protocol)).toBe(tier);
  });
  it("a server without verdicts supports everything", () => {
    expect(quickTestTier({ ...server, listedSupport: null })).toBe(0);
  });
});

describe("locations and their rows", () => {
  const servers = [
    srv("a1", "Dubai", "AE", { sponsor: "Acme" }),
    srv("a2", "Dubai", "AE", { sponsor: "Acme" }),
    srv("a3", "Dubai", "AE", { sponsor: "Acme" }),
    srv("z", "Zürich", "CH", { sponsor: "One" }),
    srv("m1", "Milan", "IT", { sponsor: "One" }),
    srv("m2", "Milan", "IT", { sponsor: "Two" }),
  ];
  const groups = [group("dxb", "a1", "a2", "a3"), group("gone", "nope"), group("zrh", "z"), group("mil", "m1", "m2")];
  const rows = entries(locations(servers, groups, new Map([["a2", 40], ["a3", 12]])));

  it("drops groups without listed members, keeps the core's order, and details sponsor and count", () => {
    expect(rows.map((r) => [r.id, r.name, r.latency, r.detail])).toEqual([
      ["auto", "Automatic (best available)", null, null],
      ["dxb", "Dubai, AE", 12, "Acme · 3 servers"],
      ["zrh", "Zürich, CH", null, "One"],
      ["mil", "Milan, IT", null, "2 servers"],
    ]);
  });

  it("search folds accents, needs every word and knows region names; it never reorders", () => {
    expect(fold("Zürich")).toBe("zurich");
    expect(shownRows(rows, "zurich").map((i) => rows[i].id)).toEqual(["zrh"]);
    expect(shownRows(rows, "united arab").map((i) => rows[i].id)).toEqual(["dxb"]);
    expect(shownRows(rows, "milan switzerland")).toEqual([]);
    expect(shownRows(rows, "  ").length).toBe(4);
    expect(matches(rows[0].haystack, "BEST auto")).toBe(true);
  });
});

describe("popupFit", () => {
  it.each([
    ["room below", { top: 100, bottom: 144 }, 900, { up: false, listMax: 320 }],
    ["low in a tall window", { top: 700, bottom: 744 }, 900, { up: true, listMax: 320 }],
    ["low in a short window", { top: 150, bottom: 194 }, 260, { up: true, listMax: 86 }],
    ["never below 80", { top: 60, bottom: 104 }, 200, { up: false, listMax: 80 }],
  ])("%s", (_name, rect, height, fit) => {
    expect(popupFit(rect, height)).toEqual(fit);
  });
});

describe("buildQuickTestRequest", () => {
  const whole = (id: string, city: string) => srv(id, city, "XX");
  const noUdp = (id: string, city: string) => srv(id, city, "XX", {}, "listed", "notListed");
  const list = [whole("a", "A"), noUdp("b", "A"), whole("c", "C"), whole("d", "D"), whole("e", "E"), noUdp("f", "F")];
  const groups = [group("A", "a", "b"), group("C", "c"), group("D", "d"), group("E", "e"), group("F", "f")];
  const ids = (r: { targets: Server[] }) => r.targets.map((s) => s.id);

  it("Automatic without latencies: best-tier members of the first three locations", () => {
    const r = buildQuickTestRequest(list, groups, "auto");
    expect(r.automatic).toBe(true);
    expect(ids(r)).toEqual(["a", "c", "d"]);
    expect(r).toMatchObject({ mode: "simple", options: {}, password: null, rawLogPath: null, quick: { durationSeconds: 30, protocol: "both" } });
  });

  it("Automatic orders measured locations first, unmeasured keep their order", () => {
    const r = buildQuickTestRequest(list, groups, "auto", new Map([["e", 12], ["d", 30], ["b", 1]]));
    expect(ids(r)).toEqual(["e", "d", "a"]);
  });

  it("when no server runs every step, the next tier decides; tcp ignores missing UDP", () => {
    const all = [noUdp("x", "X"), noUdp("y", "Y")];
    expect(ids(buildQuickTestRequest(all, [group("X", "x"), group("Y", "y")], "auto"))).toEqual(["x", "y"]);
    expect(ids(buildQuickTestRequest(list, groups, "auto", new Map([["f", 5]]), 30, "tcp"))).toEqual(["f", "a", "b", "c"]);
  });

  it("a chosen location sends all its members; a vanished one runs as Automatic", () => {
    const chosen = buildQuickTestRequest(list, groups, "A");
    expect([chosen.automatic, ids(chosen)]).toEqual([false, ["a", "b"]]);
    expect(buildQuickTestRequest(list, groups, "loc:gone").automatic).toBe(true);
  });

  it("limits travel only with TCP steps", () => {
    const limits = { dataLimitMb: 100, speedLimitMbps: 25 };
    expect(buildQuickTestRequest(list, groups, "auto", undefined, 60, "tcp", limits).quick).toEqual({
      durationSeconds: 60, protocol: "tcp", dataLimitMb: 100, speedLimitMbps: 25,
    });
    expect(buildQuickTestRequest(list, groups, "auto", undefined, 60, "udp", limits).quick).toEqual({ durationSeconds: 60, protocol: "udp" });
  });
});

describe("duration and data texts", () => {
  it.each([
    [30, "both", 75, "about 75 seconds"],
    [10, "udp", 20, "about 20 seconds"],
    [60, "tcp", 130, "about 2 minutes"],
    [3600, "both", 7215, "about 2 hours"],
    [1800, "udp", 1810, "about 30 minutes"],
    [1800, "tcp", 3610, "about 1 hour"],
  ] as const)("%i s %s: %i s, %s", (d, p, secs, text) => {
    expect(estimateSeconds(d, p)).toBe(secs);
    expect(aboutHowLong(d, p)).toBe(text);
  });

  it.each([
    [0.6, "under 1 MB"], [100.625, "101 MB"], [1500, "1.5 GB"], [2000, "2 GB"], [7500, "7.5 GB"], [12400, "12 GB"],
  ])("formatMb %d", (mb, text) => expect(formatMb(mb)).toBe(text));

  it("data use with and without caps, and the long-test warning", () => {
    const none = { dataLimitMb: null, speedLimitMbps: null };
    expect(dataUseText(30, "both", { dataLimitMb: 100, speedLimitMbps: null })).toBe("Uses at most 101 MB of data.");
    expect(dataUseText(10, "udp", none)).toBe("Uses about 1 MB of data.");
    expect(dataUseText(300, "tcp", none)).toBe("Data used depends on your connection's speed: about 7.5 GB on a 100 Mbps line.");
    expect(dataUseText(60, "tcp", { dataLimitMb: 500, speedLimitMbps: 10 })).toBe("Uses at most 150 MB of data.");
    expect(showsLongTestWarning(300, "tcp", none)).toBe(true);
    expect(showsLongTestWarning(300, "udp", none)).toBe(false);
    expect(showsLongTestWarning(300, "both", { dataLimitMb: 100, speedLimitMbps: null })).toBe(false);
  });
});
