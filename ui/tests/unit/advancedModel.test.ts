import { describe, expect, it } from "vitest";
import { OPTION_REGISTRY } from "../../bindings/options";
import type { OptionError, Server, ServerGroup } from "../../shared/records";
import {
  ADVANCED_DEFAULTS,
  availability,
  CHOICES,
  checkValues,
  choiceOf,
  customServer,
  groupedRegistry,
  limitOf,
  listedServerFor,
  listedWarnings,
  optionErrorCopy,
  platformTag,
  toRequest,
  visibleSpecs,
  withChoice,
  withLimit,
  withOption,
  withoutAuth,
} from "../../features/advanced-test/advancedModel";
import { firstTry, publicRequest, publicWarnings, randomLocation } from "../../features/advanced-test/publicTarget";
import { AUTOMATIC } from "../../features/quick-test/locations";
import { server } from "../fixtures.mjs";

const spec = (id: string) => OPTION_REGISTRY.find((s) => s.id === id)!;
const direction = CHOICES.find((c) => c.id === "direction")!;
const protocol = CHOICES.find((c) => c.id === "protocol")!;

type Support = "listed" | "notListed" | "unknown";
function srv(id: string, over: Partial<Server> = {}, rev: Support = "unknown", udp: Support = "unknown"): Server {
  return { ...server, id, host: `${id}.example.net`, label: id, city: id, country: "XX", listedSupport: { reverse: rev, udp }, ...over };
}
const group = (id: string, ...serverIds: string[]): ServerGroup => ({ id, label: id, serverIds });

describe("the registry as a form", () => {
  it("groups every row in registry order, each group titled", () => {
    const groups = groupedRegistry();
    expect(groups.map((g) => g.title)).toEqual(["Connection", "Test", "Throughput", "Payload", "Transport", "Network", "Security", "Output"]);
    expect(groups.flatMap((g) => g.options.map((o) => o.id))).toEqual(OPTION_REGISTRY.map((o) => o.id));
  });

  it("tags and hides options by the systems they run on", () => {
    expect(platformTag(spec("udp"))).toBeNull();
    expect(platformTag(spec("sctp"))).toBe("Linux, FreeBSD only");
    expect(platformTag(spec("fq-rate"))).toBe("Linux only");
    expect(availability(spec("sctp"), null)).toEqual({ available: true });
    expect(availability(spec("sctp"), "linux")).toEqual({ available: true });
    expect(availability(spec("sctp"), "windows")).toEqual({ available: false, reason: "Not available on Windows. It works on Linux, FreeBSD." });
  });

  it("shows what the system runs; a public server hides the target and the sign-in", () => {
    const count = (os: "windows" | "linux" | null, pub: boolean) => visibleSpecs(OPTION_REGISTRY, os, pub).length;
    const windowsOnly = OPTION_REGISTRY.filter((s) => !s.platforms.includes("windows")).map((s) => s.id);
    expect(windowsOnly).toEqual(["sctp", "fq-rate", "congestion", "nstreams", "sctp-bind", "bind-dev", "flowlabel"]);
    expect(count("windows", false)).toBe(OPTION_REGISTRY.length - windowsOnly.length);
    expect(count("windows", true)).toBe(count("windows", false) - 6);
    expect(count(null, false)).toBe(OPTION_REGISTRY.length);
    const pub = visibleSpecs(OPTION_REGISTRY, "linux", true).map((s) => s.id);
    for (const hidden of ["host", "port", "username", "password", "rsa-public-key-path", "use-pkcs1-padding"]) expect(pub).not.toContain(hidden);
  });
});

describe("optionErrorCopy", () => {
  it.each<[OptionError, "linux" | null, string[], string]>([
    [{ kind: "invalidHost" }, null, ["host"], "Enter the address of the server: a name or IP address, with no spaces, and not starting with a dash."],
    [{ kind: "conflict", a: "reverse", b: "bidir" }, null, ["reverse", "bidir"], "Download (reverse) and Both directions cannot be used together. Turn one of them off."],
    [{ kind: "outOfRange", id: "port" }, null, ["port"], "Port must be a number between 1 and 65535."],
    [{ kind: "outOfRange", id: "interval" }, null, ["interval"], "Report interval (s) must be a number between 0.1 and 60."],
    [{ kind: "outOfRange", id: "bytes" }, null, ["bytes"], "Bytes to send must be a number."],
    [{ kind: "unsupported", id: "sctp" }, null, ["sctp"], "SCTP is not available on this computer. Clear it to continue."],
    [{ kind: "unsupported", id: "sctp" }, "linux", ["sctp"], "SCTP is not available on Linux. Clear it to continue."],
    [{ kind: "invalidValue", id: "port" }, null, ["port"], "Port needs a whole number between 1 and 65535."],
    [{ kind: "invalidValue", id: "interval" }, null, ["interval"], "Report interval (s) needs a number between 0.1 and 60."],
    [{ kind: "invalidValue", id: "window" }, null, ["window"], "Socket buffer / window needs a number with an optional K, M, G or T, such as 64K."],
    [{ kind: "invalidValue", id: "bitrate" }, null, ["bitrate"], "Target bitrate needs a rate such as 100M, optionally followed by /n for bursts."],
    [{ kind: "invalidValue", id: "format" }, null, ["format"], "Units needs one of k, m, g, t, K, M, G, T."],
    [{ kind: "invalidValue", id: "udp" }, null, ["udp"], "UDP needs on or off."],
    [{ kind: "invalidValue", id: "title" }, null, ["title"], "Line prefix needs text without control characters."],
    [{ kind: "invalidValue", id: "nope" }, null, ["nope"], "nope needs a different value."],
    [{ kind: "unknownOption", id: "nope" }, null, ["nope"], "The option “nope” is not one this app knows. Clear it to continue."],
  ])("%j on %s", (error, os, fields, words) => {
    expect(optionErrorCopy(error, OPTION_REGISTRY, os)).toEqual({ fields, words });
  });
});

describe("form values", () => {
  it("sends only set options, trimmed, never the target, the password or the log path", () => {
    const values = { host: "h", port: "5201", password: "pw", logfile: "/tmp/x", time: " 30 ", udp: "false", bidir: "true", title: "  ", reverse: "" };
    expect(checkValues(values)).toEqual({ time: "30", bidir: "true" });
  });

  it("keeps pairs the engine refuses out of the form", () => {
    let v = withChoice(direction, ADVANCED_DEFAULTS, "reverse");
    expect(choiceOf(direction, ADVANCED_DEFAULTS)).toBe("bidir");
    expect(v).toMatchObject({ reverse: "true", bidir: "" });
    v = withOption(v, "bidir", "true");
    expect(v).toMatchObject({ reverse: "", bidir: "true" });
    v = withOption(v, "ipv4", "true");
    v = withOption(v, "ipv6", "true");
    expect(v).toMatchObject({ ipv4: "", ipv6: "true" });
    // turning an option off clears nothing
    expect(withOption({ ipv4: "true", ipv6: "true" }, "ipv6", "")).toEqual({ ipv4: "true", ipv6: "" });
    v = withLimit(withOption(v, "time", "30"), "bytes", "500M");
    expect(limitOf(v)).toEqual({ kind: "bytes", amount: "500M" });
    expect(v).toMatchObject({ time: "", blocks: "" });
    expect(limitOf({})).toEqual({ kind: "time", amount: "" });
    expect(choiceOf(protocol, withChoice(protocol, v, ""))).toBe("");
  });

  it("drops the sign-in for a public server", () => {
    expect(withoutAuth({ username: "u", password: "p", "rsa-public-key-path": "/k", "use-pkcs1-padding": "true", time: "5" })).toEqual({ time: "5" });
  });
});

describe("own server request", () => {
  it.each([
    ["  lab.example  ", "5202", "lab.example:5202", 5202],
    ["lab", "", "lab:5201", 5201],
    ["lab", "52x", "lab:52", 52],
    ["lab", "0", "lab:5201", 5201],
    ["lab", "70000", "lab:5201", 5201],
  ])("host %j port %j is %s", (host, port, id, n) => {
    const s = customServer(host, port, null);
    expect(s).toMatchObject({ id, host: host.trim(), port: n, portMax: null, label: host.trim(), provenance: "userSupplied", listedSupport: null });
  });

  it("carries the password and log path beside the options, each only when given", () => {
    const r = toRequest("lab", "5201", { password: " s3cret ", logfile: " /tmp/raw.log ", parallel: "2" }, "advanced", " Lab switch ");
    expect(r).toMatchObject({ mode: "advanced", automatic: false, options: { parallel: "2" }, password: " s3cret ", rawLogPath: "/tmp/raw.log" });
    expect(r.targets[0].label).toBe("Lab switch");
    expect(JSON.stringify(r.options)).not.toContain("s3cret");
    expect(toRequest("lab", "1", { password: "   ", logfile: "" }, "custom")).toMatchObject({ password: null, rawLogPath: null, mode: "custom" });
  });

  it("warns when the typed address is a listed server that leaves the option out", () => {
    const listed = [srv("a", { port: 5201, portMax: 5205 }, "notListed", "notListed")];
    expect(listedServerFor(listed, " A.EXAMPLE.NET ", "5203")?.id).toBe("a");
    expect(listedServerFor(listed, "a.example.net", "5209")).toBeNull();
    expect(listedServerFor(listed, "", "5201")).toBeNull();
    expect(listedServerFor(listed, "a.example.net", "nope")?.id).toBe("a");
    expect(listedWarnings(listed[0], { udp: "true", bidir: "true" }).map((w) => w.option)).toEqual(["udp", "bidir"]);
    expect(listedWarnings(listed[0], { udp: "true" })[0].text).toBe("This server doesn't list UDP support, so the test may fail or show heavy loss.");
    expect(listedWarnings(null, { udp: "true" })).toEqual([]);
    expect(listedWarnings(srv("b", {}, "unknown", "unknown"), { udp: "true", reverse: "true" })).toEqual([]);
  });
});

describe("public request", () => {
  const noUdp = srv("n1", {}, "listed", "notListed");
  const udp1 = srv("u1", {}, "listed", "listed");
  const udp2 = srv("u2", {}, "listed", "listed");
  const servers = [noUdp, udp1, udp2];
  const groups = [group("N", "n1"), group("U1", "u1"), group("U2", "u2")];

  it("Automatic keeps the locations listing the chosen options, best latency first, at most three", () => {
    const r = publicRequest(servers, groups, AUTOMATIC, { udp: "true", password: "pw", username: "me" }, new Map([["u2", 9], ["u1", 30]]));
    expect(r.targets.map((s) => s.id)).toEqual(["u2", "u1"]);
    expect(r).toMatchObject({ mode: "advanced", automatic: true, options: { udp: "true" }, password: null });
    expect(publicWarnings(r.targets, { udp: "true" })).toEqual([]);
    const many = Array.from({ length: 5 }, (_, i) => srv(`m${i}`));
    expect(publicRequest(many, many.map((m) => group(m.id, m.id)), AUTOMATIC, {}).targets.map((s) => s.id)).toEqual(["m0", "m1", "m2"]);
  });

  it("with no location listing the option every location competes, and the warning says so", () => {
    const all = [srv("x", {}, "listed", "notListed"), srv("y", {}, "listed", "notListed")];
    const r = publicRequest(all, [group("X", "x"), group("Y", "y")], AUTOMATIC, { udp: "true" });
    expect(r.targets.map((s) => s.id)).toEqual(["x", "y"]);
    expect(publicWarnings(r.targets, { udp: "true" })).toEqual([
      { option: "udp", text: "These servers don't list UDP support, so the test may fail or show heavy loss." },
    ]);
    expect(publicWarnings([], { udp: "true" })).toEqual([]);
  });

  it("a chosen location keeps every member, those listing the options first", () => {
    const a = srv("A", {}, "notListed", "listed");
    const b = srv("B", {}, "listed", "listed");
    const r = publicRequest([a, b], [group("L", "A", "B")], "L", { reverse: "true" });
    expect(r.automatic).toBe(false);
    expect(r.targets.map((s) => s.id)).toEqual(["B", "A"]);
    expect(firstTry(r)).toEqual({ host: "B.example.net", port: "5201" });
    expect(firstTry({ ...r, targets: [] })).toBeNull();
  });

  it("starts on a random location that can run every step", () => {
    const able = srv("ok", {}, "listed", "listed");
    const weak = srv("weak", {}, "notListed", "listed");
    const gs = [group("W", "weak"), group("OK", "ok")];
    for (const r of [0, 0.5, 0.999999]) expect(randomLocation([weak, able], gs, () => r)).toBe("OK");
    expect(randomLocation([weak], [group("W", "weak")], () => 0.99)).toBe("W");
    expect(randomLocation([], [], () => 0.3)).toBe(AUTOMATIC);
    const two = [srv("p"), srv("q")];
    expect(randomLocation(two, [group("P", "p"), group("Q", "q")], () => 0.7)).toBe("Q");
  });
});
