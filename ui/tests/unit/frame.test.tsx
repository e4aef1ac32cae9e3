// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { fakeCore, posted, removeFakeNative, setDeferListen } from "./fakeNative";
import { AppShell } from "../../app/AppShell";
import { useNavigation } from "../../app/useNavigation";
import { isRouteLocked, LOCKED_ROUTES, ROUTES } from "../../app/routes";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => removeFakeNative());

const core = () =>
  fakeCore({
    account_status: () => ({ error: { kind: "accountsUnavailable", message: "Accounts are not available in this version." } }),
    "window:isMaximized": () => ({ value: false }),
  });

describe("routes", () => {
  it("ships five destinations with three locked", () => {
    expect(ROUTES.map((r) => [r.id, r.label, r.icon])).toEqual([
      ["quick-test", "Quick Test", "speed"],
      ["custom-server", "Custom Server", "server"],
      ["advanced-test", "Advanced Test", "tune"],
      ["host-server", "Host a Server", "router"],
      ["history", "History", "history"],
    ]);
    expect([...LOCKED_ROUTES].sort()).toEqual(["advanced-test", "custom-server", "host-server"]);
    expect(isRouteLocked("history")).toBe(false);
  });

  it("a request for a locked destination is ignored, whoever asks", async () => {
    let nav!: ReturnType<typeof useNavigation>;
    function Probe() {
      nav = useNavigation();
      return null;
    }
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(<Probe />));
    await act(async () => nav.setRoute("history"));
    await act(async () => nav.setRoute("advanced-test"));
    expect(nav.route).toBe("history");
    await act(async () => nav.toSignIn());
    expect(nav.authMode).toBe("signIn");
    await act(async () => nav.closeSignIn());
    expect(nav.authMode).toBeNull();
    await act(async () => root.unmount());
  });
});

describe("AppShell", () => {
  it("drops every listener when it goes away, also before the listener was in place", async () => {
    for (const slow of [false, true]) {
      core();
      setDeferListen(slow);
      const root = createRoot(document.createElement("div"));
      await act(async () =>
        root.render(
          <AppShell bare={false} route="quick-test" onNavigate={() => {}}>
            <p>screen</p>
          </AppShell>,
        ),
      );
      // with a slow bridge no listener is in place yet when the frame goes away
      act(() => root.unmount());
      await new Promise((r) => setTimeout(r, 20));
      setDeferListen(false);
      const count = (kind: string) => posted.filter((p) => p.kind === kind).map((p) => p.event).sort();
      expect(count("listen")).toEqual(["lifecycle:view-current-test", "sync:run-rekeyed", "window:resize"]);
      expect(count("unlisten")).toEqual(count("listen"));
    }
  });

  it("in bare mode shows only the title bar above the page", async () => {
    core();
    const host = document.createElement("div");
    const root = createRoot(host);
    await act(async () =>
      root.render(
        <AppShell bare route="account" onNavigate={() => {}} banner={<div className="banner" />} overlays={<div className="overlay" />}>
          <p>sign in</p>
        </AppShell>,
      ),
    );
    expect(host.querySelector(".titlebar")).not.toBeNull();
    expect(host.querySelector(".sidebar")).toBeNull();
    expect(host.querySelector(".banner")).toBeNull();
    expect(host.querySelector(".overlay")).not.toBeNull();
    expect(host.querySelector(".content-bare")?.textContent).toBe("sign in");
    await act(async () => root.unmount());
  });
});
