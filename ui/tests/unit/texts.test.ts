import { describe, expect, it } from "vitest";
import { server } from "../fixtures.mjs";
import {
  downloadNote,
  failureMessage,
  latencyNote,
  skippedNote,
  stabilityNote,
  stoppedEarly,
  uploadNote,
  verdictSentence,
} from "../../shared/result/describe";
import { HELP, ROW_HELP, rowHelp } from "../../shared/help/helpText";
import { portLabel, serverAddress, serverHost, serverName, shownHost } from "../../shared/ui/serverName";
import { placeBubble } from "../../shared/ui/InfoTip";
import type { RunFailure } from "../../shared/records";

describe("figure notes", () => {
  it.each([
    [downloadNote(100), "Plenty for large files"],
    [downloadNote(25), "Good for HD streaming"],
    [downloadNote(24.9), "Fine for browsing and email"],
    [uploadNote(20), "Quick for sharing files"],
    [uploadNote(5), "Fine for video calls"],
    [uploadNote(4.9), "Slow for sharing large files"],
    [latencyNote(29.9), "Feels instant"],
    [latencyNote(30), "Responsive for calls"],
    [latencyNote(100), "Noticeable delay"],
    [stabilityNote(null, null), "Not measured"],
    [stabilityNote(4.9, null), "Steady connection"],
    [stabilityNote(5, null), "Some instability"],
    [stabilityNote(null, 1), "Some instability"],
  ])("%s", (got, want) => expect(got).toBe(want));

  it("skipped notes only for legs the server does not list", () => {
    expect(skippedNote("udpStability", "notListedByServer")).toBe("UDP not tested — this server doesn't list UDP support.");
    expect(skippedNote("tcpDownload", "notListedByServer")).toBe(
      "Download not tested — this server doesn't list reverse mode (-R).",
    );
    expect(skippedNote("tcpDownload", "notChosen")).toBeNull();
    expect(skippedNote("tcpUpload", "notListedByServer")).toBeNull();
  });

  it("verdict sentences name the place", () => {
    expect(verdictSentence("fair", "Frankfurt, DE").headline).toBe("Your connection to Frankfurt, DE is fair.");
    expect(verdictSentence("needsAttention", "x").detail).toBe(
      "Speed or stability is low enough to affect calls, streaming and downloads.",
    );
  });
});

describe("failureMessage", () => {
  const cases: [RunFailure | null, string, string][] = [
    [null, "The test did not finish", "No result was recorded. Try again."],
    [{ allServersBusy: { location: "Frankfurt", locations: 3 } }, "Every server there is busy",
      "All servers at the 3 nearest locations are busy right now. Try again in a minute or pick another location."],
    [{ noServerAnswered: { location: "Frankfurt", locations: 1 } }, "No server there answered",
      "None of the servers at Frankfurt answered. Check your connection, try again later, or pick another location."],
    [{ connectionRefused: { host: "iperf.example.net", port: 5201 } }, "The server refused the connection",
      "The test server is reachable but is not accepting tests on port 5201."],
    [{ timeout: { host: "a.example", waited_seconds: 7 } }, "The server did not answer",
      "We waited 7 seconds for a.example. Check your connection and try again."],
    [{ unreachable: { host: "b.example", port: 9, reason: "iperf3: no route" } }, "We could not reach that server",
      "B.example, port 9, could not be reached. engine: no route"],
    [{ engineExit: { code: 1, stderr: "" } }, "The test engine stopped with an error", "It exited with code 1."],
    [{ engineExit: { code: 2, stderr: "IPERF3 said no" } }, "The test engine stopped with an error", "engine said no"],
    [{ engineKilled: { signal: null } }, "The test was stopped unexpectedly",
      "The measurement engine was closed before it finished. Try again."],
    ["serverBusy", "That server is busy", "Someone else is testing against it. Try again, or pick another location."],
    [{ dnsFailed: { host: "nowhere.example" } }, "We could not find that server",
      "The address nowhere.example did not resolve. Check your internet connection and try again."],
  ];
  it.each(cases)("%j", (failure, title, body) => {
    expect(failureMessage(failure)).toEqual({ title, body });
  });

  it("stoppedEarly", () => {
    expect(stoppedEarly("cancelled", null, 12.34)).toMatchObject({ word: "Cancelled", icon: "stop", headline: "Test cancelled after 12.3 s", reason: null });
    expect(stoppedEarly("interrupted", null, 3).detail).toMatch(/^The app closed while the test was running\. These are/);
    expect(stoppedEarly("failed", "serverBusy", 1).reason?.title).toBe("That server is busy");
  });
});

describe("help texts", () => {
  it("has 26 topics and 20 row keys, none naming the engine", () => {
    expect(Object.keys(HELP)).toHaveLength(26);
    expect(Object.keys(ROW_HELP)).toHaveLength(20);
    for (const t of [...Object.values(HELP), ...Object.values(ROW_HELP)]) expect(t).not.toMatch(/iperf/i);
  });

  it("rowHelp strips the direction and tells the CPU server row apart", () => {
    expect(rowHelp("Download", "Download peak / lowest")).toBe(rowHelp("Advanced", "Peak / lowest"));
    expect(rowHelp("CPU", "Server")).toBe(ROW_HELP["server:cpu"]);
    expect(rowHelp("Run details", "Server")).toBe("The test server's address.");
    expect(rowHelp("UDP", "Packet loss")).toBe(HELP.packetLoss);
    expect(rowHelp("x", "Nothing")).toBeUndefined();
    expect(rowHelp("x", "constructor")).toBeUndefined();
  });
});

describe("server naming", () => {
  const s = (over: Partial<typeof server>) => ({ ...server, ...over });
  it.each([
    [serverName(s({ label: "iperf box" })), "Frankfurt, DE"],
    [serverName(s({ city: null, country: null, label: "iperf box", host: "iperf.example" })), "the test server"],
    [serverName(s({ city: null, label: "Lab" })), "Lab"],
    [serverHost(s({ host: "iperf.example", city: null })), "Test server"],
    [serverHost(s({ host: "iperf3.example" })), "Test server in Frankfurt, DE"],
    [shownHost("IPERF.example"), "the test server"],
    [portLabel(s({ port: 5201 })), "port 5201"],
    [portLabel(s({ port: 9210, portMax: 9240 })), "ports 9210–9240"],
    [portLabel(s({ port: 9210, portMax: 9210 })), "port 9210"],
    [serverAddress(s({ listedOptions: "-R -u" })), "fra1.example.net, port 5201, listed options -R -u"],
  ])("%s", (got, want) => expect(got).toBe(want));
});

describe("info tip placement", () => {
  const view = { width: 800, height: 600 };
  it("centres below the button, kept 8px from the sides", () => {
    expect(placeBubble({ left: 100, top: 100, width: 24, height: 24 }, { width: 200, height: 50 }, view)).toEqual({ left: 12, top: 130 });
    expect(placeBubble({ left: 780, top: 100, width: 24, height: 24 }, { width: 200, height: 50 }, view).left).toBe(592);
  });
  it("opens above near the bottom edge when there is room", () => {
    expect(placeBubble({ left: 300, top: 560, width: 24, height: 24 }, { width: 100, height: 50 }, view).top).toBe(504);
    // no room above either: stays below
    expect(placeBubble({ left: 300, top: 30, width: 24, height: 24 }, { width: 100, height: 590 }, view).top).toBe(60);
  });
});
