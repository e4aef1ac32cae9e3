// @vitest-environment jsdom
import { act, StrictMode, useState } from "react";
import type { Root } from "react-dom/client";
import { mountHost, unmountHost } from "./mountHost";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Hop, Route } from "../../shared/records";
import { RouteSection, useRoute } from "../../shared/result/RouteSection";
import { endsOnlySummary, formatMs, hopLoss, hopName, jumps, routeRows, routeSummary } from "../../shared/route/routeText";

const traceRoute = vi.fn<(id: string) => Promise<Route>>();
vi.mock("../../shared/ipc/ipc", async (original) => ({
  ...(await original<typeof import("../../shared/ipc/ipc")>()),
  traceRoute: (id: string) => traceRoute(id),
}));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const hop = (ttl: number, avgMs: number | null, over: Partial<Hop> = {}): Hop => ({
  ttl, address: avgMs == null ? null : `10.0.0.${ttl}`, name: null, minMs: avgMs, avgMs, maxMs: avgMs,
  sent: 3, received: avgMs == null ? 0 : 3, ...over,
});
const route = (hops: Hop[], reached = true): Route => ({ target: "192.0.2.9", tracedAt: "2026-12-19T10:00:00Z", hops, reached });
const PLACE = "Frankfurt, DE";

describe("route texts", () => {
  it("writes times with a decimal below 10 ms, halves up", () => {
    expect([1.64, 95.4, 9.96, 1.05, 1.15, 12.5, 0.4].map(formatMs)).toEqual(["1.6", "95", "10.0", "1.1", "1.2", "13", "0.4"]);
  });

  it("names hops, hiding names of the measuring program", () => {
    expect(hopName(hop(1, null))).toBe("No answer");
    expect(hopName(hop(1, 3, { name: "gw.example" }))).toBe("gw.example (10.0.0.1)");
    expect(hopName(hop(1, 3, { name: "IPERF.host.example" }))).toBe("10.0.0.1");
    expect(hopName(hop(1, 3))).toBe("10.0.0.1");
    expect(hopLoss(hop(1, 3, { received: 2 }))).toBe(33);
    expect(hopLoss(hop(1, null, { sent: 0 }))).toBe(0);
  });

  it("marks a rise over the last answering hop, across silent ones", () => {
    expect(jumps([hop(1, 2), hop(2, 30), hop(3, 25)])).toEqual([null, 28, null]);
    expect(jumps([hop(1, 5), hop(2, null), hop(3, 26)])).toEqual([null, null, 21]);
    expect(jumps([hop(1, 25)])).toEqual([25]);
  });

  it("sums up the route, reached or not, and the two ends", () => {
    expect(routeSummary(route([hop(1, 4.2)]), PLACE)).toBe("Data takes 1 hop to reach Frankfurt, DE, about 4.2 ms there and back.");
    expect(routeSummary(route([hop(1, null, { address: "10.0.0.1" })]), PLACE)).toBe("Data takes 1 hop to reach Frankfurt, DE.");
    expect(routeSummary(route(Array.from({ length: 9 }, (_, i) => hop(i + 1, 3)), false), PLACE)).toMatch(
      /^The route was followed for 9 hops\. After that/,
    );
    expect(endsOnlySummary(PLACE, 18.4)).toBe(
      "Only the two ends of the route to Frankfurt, DE are known: about 18 ms there and back, measured during the test.",
    );
    expect(endsOnlySummary(PLACE, null)).toBe("Only the two ends of the route to Frankfurt, DE are known.");
  });

  it("gives the report its rows", () => {
    expect(routeRows(route([hop(1, 12), hop(2, 40, { received: 2 })]), PLACE, 41)).toEqual([
      { label: "1.  10.0.0.1", value: "12 ms" },
      { label: "2.  10.0.0.2", value: "40 ms (+28 ms, 33% no answer)" },
    ]);
    expect(routeRows(route([hop(1, 3), hop(2, null)], false), PLACE, 20)).toEqual([
      { label: "1.  10.0.0.1", value: "3.0 ms" },
      { label: "2.  No answer", value: "—" },
      { label: "…  Routers that did not answer", value: "—" },
      { label: PLACE, value: "20 ms (measured during the test)" },
    ]);
    expect(routeRows(null, PLACE, null)).toEqual([
      { label: "…  Routers that did not answer", value: "—" },
      { label: PLACE, value: "—" },
    ]);
  });
});

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  traceRoute.mockReset();
  ({ host, root } = mountHost());
});
afterEach(async () => {
  await unmountHost(host, root);
});

function Card({ runId, stored, traceNow, latencyMs = 21 }: { runId: string | null; stored: Route | null; traceNow: boolean; latencyMs?: number | null }) {
  const { status, trace } = useRoute(runId, stored, traceNow);
  const [, redraw] = useState(0);
  return (
    <>
      <button type="button" id="redraw" onClick={() => redraw((n) => n + 1)} />
      <RouteSection status={status} place={PLACE} latencyMs={latencyMs} onTrace={trace} />
    </>
  );
}

const render = (node: React.ReactNode) => act(async () => root.render(<StrictMode>{node}</StrictMode>));
const text = () => host.querySelector("section")!.textContent!;
const rows = () => [...host.querySelectorAll("tbody tr")].map((r) => [...r.querySelectorAll("td")].map((c) => c.textContent));
const button = (name: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === name);
const pending = <T,>() => {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
};

describe("the route card", () => {
  it("shows a stored route at once and traces nothing, even for a just-finished run", async () => {
    // One answer: no range.
    const one = hop(1, 4.2, { name: "gw.example", sent: 1, received: 1, minMs: 4.2, maxMs: 4.2 });
    await render(<Card runId="r1" stored={route([one])} traceNow />);
    expect(traceRoute).not.toHaveBeenCalled();
    expect(host.querySelector("section")!.getAttribute("aria-label")).toBe("Route to the server");
    expect(text()).toContain("Data takes 1 hop to reach Frankfurt, DE, about 4.2 ms there and back.");
    expect(rows()).toEqual([
      ["", "This computer"],
      ["1", "Frankfurt, DE: gw.example (10.0.0.1)", "4.2 ms", "0%"],
    ]);
    expect(host.querySelector(".route-stop.is-end")).not.toBeNull();
  });

  it("traces a just-finished run once however often it redraws, then shows the path", async () => {
    const answer = pending<Route>();
    traceRoute.mockReturnValue(answer.promise);
    await render(<Card runId="r1" stored={null} traceNow />);
    await act(async () => (host.querySelector("#redraw") as HTMLButtonElement).click());
    await render(<Card runId="r1" stored={null} traceNow />);
    expect(traceRoute).toHaveBeenCalledTimes(1);
    expect(traceRoute).toHaveBeenCalledWith("r1");
    expect(host.querySelector('[role="status"]')!.textContent).toBe("Tracing the route to Frankfurt, DE…");
    expect(host.querySelector("table")).toBeNull();

    await act(async () => answer.resolve(route([hop(1, 2), hop(2, 30, { minMs: 28, maxMs: 33 }), hop(3, 25)])));
    expect(rows()[2]).toEqual(["2", "10.0.0.2", "30 ms (28–33)+28 ms here", "0%"]);
    expect(host.querySelectorAll("tr.is-jump")).toHaveLength(1);
  });

  it("a failed trace keeps the two ends, the message and Try again", async () => {
    traceRoute.mockRejectedValueOnce({ kind: "routeUnavailable", message: "This network does not let the route be traced." });
    await render(<Card runId="r1" stored={null} traceNow />);
    expect(text()).toContain(
      "Only the two ends of the route to Frankfurt, DE are known: about 21 ms there and back, measured during the test. This network does not let the route be traced. Try again",
    );
    expect(rows().slice(1)).toEqual([
      ["", "Routers on the way did not answer"],
      ["", "Frankfurt, DE", "21 ms measured during the test", "—"],
    ]);
    traceRoute.mockRejectedValueOnce(new TypeError("broken"));
    await act(async () => button("Try again")!.click());
    expect(text()).toContain("The route could not be traced. Try again");
    expect(traceRoute).toHaveBeenCalledTimes(2);
  });

  it("a run from History without a route waits to be asked", async () => {
    await render(<Card runId="r1" stored={null} traceNow={false} latencyMs={null} />);
    expect(traceRoute).not.toHaveBeenCalled();
    expect(text()).toContain("Only the two ends of the route to Frankfurt, DE are known. Trace the route now");
    expect(rows().slice(1)).toEqual([
      ["", "Routers on the way (not traced)"],
      ["", "Frankfurt, DE", "—", "—"],
    ]);
    traceRoute.mockResolvedValueOnce(route(Array.from({ length: 9 }, (_, i) => hop(i + 1, i + 1, i === 4 ? { received: 2 } : {})), false));
    await act(async () => button("Trace the route now")!.click());
    expect(text()).toMatch(/The route was followed for 9 hops\./);
    const r = rows();
    expect(r).toHaveLength(12);
    expect(r[5][3]).toBe("33%");
    expect(r[10]).toEqual(["", "More routers that did not answer"]);
  });

  it("a silent hop shows * and no share", async () => {
    await render(<Card runId="r1" stored={route([hop(1, 3), hop(2, null), hop(3, 5)])} traceNow={false} />);
    expect(rows()[2]).toEqual(["2", "*", "—", "—"]);
    expect(host.querySelector("tr.is-silent [title]")!.getAttribute("title")).toBe("This router did not answer");
  });

  it("an answer for an earlier run is not shown on a newer one", async () => {
    const first = pending<Route>();
    traceRoute.mockReturnValueOnce(first.promise);
    await render(<Card runId="r1" stored={null} traceNow />);
    traceRoute.mockReturnValueOnce(new Promise(() => {}));
    await render(<Card runId="r2" stored={null} traceNow />);
    await act(async () => first.resolve(route([hop(1, 3, { received: 1, minMs: 2, maxMs: 4 })])));
    expect(host.querySelector('[role="status"]')).not.toBeNull();
    expect(traceRoute.mock.calls.map((c) => c[0])).toEqual(["r1", "r2"]);
  });
});
