// The report's words, the e-mail texts, the recipients form and the History list's words.
import { afterEach, describe, expect, it } from "vitest";
import type { Hop, Route, RunMetrics, SkippedLeg } from "../../shared/records";
import { drawable } from "../../shared/report/buildPdf";
import { emailBody, emailSubject } from "../../shared/report/emailText";
import { loadRecipients, looksLikeAddress, parseRecipients, RECIPIENTS_KEY } from "../../shared/report/recipients";
import { formatWhen, reportContent, reportRoute, type ReportInput } from "../../shared/report/reportContent";
import { formatMs } from "../../shared/route/routeText";
import { statusOf, whenText } from "../../features/history/historyModel";
import { server } from "../fixtures.mjs";

// Local times, so the expected texts hold in any time zone.
const local = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo - 1, d, h, mi).toISOString();
const STARTED = local(2026, 11, 25, 12, 4);

const metrics: RunMetrics = {
  downloadMbps: 94.2, uploadMbps: 41.7, rttMs: 18.4, jitterMs: 1.23, packetLossPercent: 0.1, retransmits: 12,
  bytesTransferred: 250_000_000, elapsedSeconds: 65.2,
  summary: {
    upload: null, download: null, cpu: null, udp: [], rtt: null, iperfVersion: null, omittedSeconds: 0,
    streams: [
      { id: 1, leg: "download", sentMbps: 1, receivedMbps: 1, retransmits: null, jitterMs: null, lostPercent: null },
      { id: 2, leg: "download", sentMbps: 1, receivedMbps: 1, retransmits: null, jitterMs: null, lostPercent: null },
      { id: 3, leg: "upload", sentMbps: 1, receivedMbps: 1, retransmits: null, jitterMs: null, lostPercent: null },
    ],
  },
};

function input(over: Partial<ReportInput> = {}): ReportInput {
  return {
    state: "completed", verdict: "good", metrics, server, failure: null, startedAt: STARTED, finishedAt: null,
    skippedLegs: [], mode: "simple", protocol: "tcp", samples: [], route: null, ...over,
  };
}

const hop = (ttl: number, avgMs: number | null, over: Partial<Hop> = {}): Hop => ({
  ttl, address: `10.0.0.${ttl}`, name: null, minMs: avgMs, avgMs, maxMs: avgMs, sent: 3, received: 3, ...over,
});
const noUdp: SkippedLeg[] = [{ kind: "udpStability", reason: "notChosen" }];

describe("reportContent", () => {
  it("a rated Quick Test: verdict badge, summary, details, groups without run details", () => {
    const c = reportContent(input());
    expect(c).toMatchObject({
      product: "Sorvik - Orbelen Bandwidth Generator", title: "Network test report", badge: "Good", judged: true,
      headline: "Your connection to Frankfurt, DE looks good.", reason: null, partial: null,
    });
    expect(c.summary).toEqual([
      ["Download", "94 Mbps"], ["Upload", "42 Mbps"], ["Latency", "18 ms"], ["Jitter", "1.2 ms"],
      ["Packet loss", "0.10%"], ["Verdict", "Good"],
    ]);
    expect(c.details).toEqual([
      ["Date and time", "25 Nov 2026, 12:04"], ["Location", "Frankfurt, DE"], ["Server", "fra1.example.net, port 5201"],
      ["Test", "Quick Test"], ["Duration", "65.2 s measured"], ["Protocol", "TCP + UDP"], ["Streams", "2"],
    ]);
    expect(c.groups.map((g) => g.title)).toEqual(["Throughput", "Data", "TCP", "UDP"]);
  });

  it.each([
    ["cancelled", "Cancelled", "Test cancelled after 65.2 s", null],
    ["interrupted", "Interrupted", "Test interrupted after 65.2 s", null],
    ["failed", "Ended early", "Test ended early after 65.2 s", "That server is busy. Someone else is testing against it. Try again, or pick another location."],
  ] as const)("a %s run is not rated and says it stopped", (state, badge, headline, reason) => {
    const c = reportContent(input({ state, failure: state === "failed" ? "serverBusy" : null }));
    expect([c.badge, c.judged, c.headline, c.partial]).toEqual([badge, false, headline, "Figures measured until it stopped."]);
    expect(c.reason ? `${c.reason.title}. ${c.reason.body}` : null).toBe(reason);
    expect(c.summary.at(-1)).toEqual(["Verdict", "Not rated (the test did not finish)"]);
  });

  it("a Quick Test without its UDP leg names what was not measured, in the summary and the UDP group", () => {
    const c = reportContent(input({ skippedLegs: noUdp, metrics: { ...metrics, jitterMs: null, packetLossPercent: null } }));
    expect(c.summary).toContainEqual(["Jitter and packet loss", "Measured only in a TCP + UDP or UDP test"]);
    expect(c.summary.map(([l]) => l)).not.toContain("Jitter");
    expect(c.details).toContainEqual(["Protocol", "TCP"]);
    expect(c.groups.find((g) => g.title === "UDP")).toEqual({
      title: "UDP", rows: [], notes: ["Jitter and packet loss are measured only in a TCP + UDP or UDP test."], warning: null,
    });
  });

  it("a bare record still gives a whole report: no server, mode, date or figures", () => {
    const empty: RunMetrics = { ...metrics, downloadMbps: null, uploadMbps: null, rttMs: null, jitterMs: null, packetLossPercent: null, summary: undefined };
    const c = reportContent(input({ verdict: null, server: null, mode: null, protocol: null, startedAt: "later", metrics: empty }));
    expect([c.badge, c.judged, c.headline, c.detail]).toEqual(["Result", false, "Test against the server", ""]);
    expect(c.summary.slice(0, 3)).toEqual([["Download", "—"], ["Upload", "—"], ["Latency", "—"]]);
    expect(c.details).toEqual([["Duration", "65.2 s measured"], ["Streams", "1"]]);
    expect(c.route.summary).toBe("Only the two ends of the route to the server are known.");
    expect(c.route.rows).toEqual([["…  Routers that did not answer", "—"], ["the server", "—"]]);
  });

  it("the end time stands in for a missing start; an advanced run names its protocol in capitals", () => {
    const c = reportContent(input({ startedAt: undefined, finishedAt: local(2025, 3, 2, 8, 5), mode: "advanced", protocol: "udp" }));
    expect(c.details[0]).toEqual(["Date and time", "2 Mar 2025, 08:05"]);
    expect(c.details).toContainEqual(["Test", "Advanced Test"]);
    expect(c.details).toContainEqual(["Protocol", "UDP"]);
  });

  it("the route section: no trace gives the two ends; a traced route gives its hops", () => {
    expect(reportContent(input()).route).toEqual({
      summary: "Only the two ends of the route to Frankfurt, DE are known: about 18 ms there and back, measured during the test.",
      rows: [["…  Routers that did not answer", "—"], ["Frankfurt, DE", "18 ms (measured during the test)"]],
      note: expect.stringMatching(/^Routers often answer these checks slowly/),
    });
    const route: Route = { target: "fra1.example.net", tracedAt: STARTED, reached: true, hops: [hop(1, 4.2)] };
    expect(reportContent(input({ route })).route.summary).toBe("Data takes 1 hop to reach Frankfurt, DE, about 4.2 ms there and back.");
    expect(reportContent(input({ route })).route.rows).toEqual([["1.  10.0.0.1", "4.2 ms"]]);
  });
});

describe("route rows", () => {
  it("mark rises, unanswered shares and silent hops, and close an unfinished route at the server", () => {
    const hops = [
      hop(1, 1.64, { name: "gw.lan" }),
      hop(2, null, { address: null, sent: 3, received: 0 }),
      hop(3, 30, { name: "iperf-box.example", received: 2 }),
      hop(4, 35),
    ];
    const { rows } = reportRoute({ target: "x", tracedAt: STARTED, reached: false, hops }, "Frankfurt, DE", 40.4);
    expect(rows).toEqual([
      ["1.  gw.lan (10.0.0.1)", "1.6 ms"],
      ["2.  No answer", "—"],
      ["3.  10.0.0.3", "30 ms (+28 ms, 33% no answer)"],
      ["4.  10.0.0.4", "35 ms"],
      ["…  Routers that did not answer", "—"],
      ["Frankfurt, DE", "40 ms (measured during the test)"],
    ]);
  });

  it.each([[1.64, "1.6"], [95.4, "95"], [9.96, "10.0"], [1.45, "1.5"], [10.5, "11"]])("%d ms reads %s", (ms, text) => {
    expect(formatMs(ms)).toBe(text);
  });
});

describe("PDF text", () => {
  it("keeps what Helvetica draws, gives accented letters their plain form and marks the rest", () => {
    expect(drawable("Łódź — São Paulo · Zürich 東京 … 5201–5209 €")).toBe("?ódz — São Paulo · Zürich ?? … 5201–5209 €");
  });
});

describe("e-mail texts", () => {
  it("subject and body carry the report's words", () => {
    const c = reportContent(input({ state: "failed", failure: "serverBusy", verdict: null }));
    expect(emailSubject(c)).toBe("Network test report: Ended early · Frankfurt, DE · 25 Nov 2026, 12:04");
    expect(emailBody(c).split("\n")).toEqual([
      "Test ended early after 65.2 s",
      "These are the figures measured until it stopped. They are not given a rating, because the test did not run to the end.",
      "That server is busy. Someone else is testing against it. Try again, or pick another location.",
      "Figures measured until it stopped.",
      "",
      "Download: 94 Mbps", "Upload: 42 Mbps", "Latency: 18 ms", "Jitter: 1.2 ms", "Packet loss: 0.10%",
      "Verdict: Not rated (the test did not finish)",
      "",
      "Date and time: 25 Nov 2026, 12:04", "Location: Frankfurt, DE", "Server: fra1.example.net, port 5201",
      "Test: Quick Test", "Duration: 65.2 s measured", "Protocol: TCP + UDP", "Streams: 2",
      "",
      "The full report, with graphs, is attached as a PDF.",
      "",
      "Sent from Sorvik - Orbelen Bandwidth Generator",
    ]);
  });

  it("a subject without place or date is the title and the badge", () => {
    expect(emailSubject(reportContent(input({ server: null, startedAt: null })))).toBe("Network test report: Good");
  });
});

describe("recipients", () => {
  const store = new Map<string, string>();
  const g = globalThis as { localStorage?: unknown };
  afterEach(() => {
    store.clear();
    delete g.localStorage;
  });
  const useStorage = () => {
    g.localStorage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => store.set(k, v) };
  };

  it("semicolons, spaces and new lines split like commas", () => {
    expect(parseRecipients(" a@b.co;c@d.io\n e@f.org ,, g@h.net ")).toEqual(["a@b.co", "c@d.io", "e@f.org", "g@h.net"]);
  });

  it.each([
    ["a@b.co", true], ["first.last@mail.example.org", true], ["a@b", false], ["a@b.", false], ["@b.co", false],
    ["a@@b.co", false], ["a@b.co@c.de", false], ['"a"@b.co', false], ["<a@b.co>", false], ["ü@bücher.de", true],
  ])("%s looks like an address: %s", (text, ok) => {
    expect(looksLikeAddress(text)).toBe(ok);
  });

  it.each([
    ["not an array", '{"a":1}', []],
    ["not JSON", "a@b.co", []],
    ["texts only", '["a@b.co", 5, null, "c@d.io"]', ["a@b.co", "c@d.io"]],
  ])("the memory loads %s", (_name, stored, list) => {
    useStorage();
    store.set(RECIPIENTS_KEY, stored);
    expect(loadRecipients()).toEqual(list);
  });

  it("a storage that cannot be read loads an empty list", () => {
    expect(loadRecipients()).toEqual([]);
  });
});

describe("History list words", () => {
  it.each([
    [{ state: "completed", verdict: "good" }, { word: "Good", tone: "good", icon: "check" }],
    [{ state: "completed", verdict: "fair" }, { word: "Fair", tone: "fair", icon: "dot" }],
    [{ state: "completed", verdict: "needsAttention" }, { word: "Needs Attention", tone: "needsAttention", icon: "warning" }],
    [{ state: "completed", verdict: null }, { word: "Completed", tone: "neutral", icon: "check" }],
    [{ state: "failed", verdict: null }, { word: "Failed", tone: "needsAttention", icon: "warning" }],
    [{ state: "cancelled", verdict: null }, { word: "Cancelled", tone: "neutral", icon: "stop" }],
    [{ state: "interrupted", verdict: null }, { word: "Interrupted", tone: "neutral", icon: "info" }],
    [{ state: "reversing", verdict: null }, { word: "Running", tone: "neutral", icon: "play" }],
    [{ state: "queued", verdict: null }, { word: "Running", tone: "neutral", icon: "play" }],
  ] as const)("%o", (run, status) => {
    expect(statusOf(run)).toEqual(status);
  });

  const now = new Date(2026, 11, 19, 8, 30);
  it.each([
    ["today", local(2026, 12, 19, 9, 14), "Today, 9:14 AM"],
    ["just after midnight", local(2026, 12, 19, 0, 5), "Today, 12:05 AM"],
    ["yesterday, under 24 hours back", local(2026, 12, 18, 23, 50), "Yesterday, 11:50 PM"],
    ["earlier this year", local(2026, 11, 3, 12, 0), "Nov 3, 12:00 PM"],
    ["an earlier year", local(2025, 11, 3, 11, 8), "Nov 3, 2025, 11:08 AM"],
    ["not a date", "2026-13-45Tnope", "Unknown time"],
  ])("%s", (_name, text, words) => {
    expect(whenText(text, now)).toBe(words);
  });

  it("formatWhen refuses what is not a date", () => {
    expect([formatWhen(null), formatWhen(""), formatWhen("soon")]).toEqual([null, null, null]);
  });
});
