import { useEffect, useState, type ReactNode } from "react";
import { signedInPerson, useAccountStore } from "../shared/account/accountStore";
import { PRODUCT_NAME } from "../shared/brand";
import {
  hideWindow,
  isWindowMaximized,
  minimizeWindow,
  onRunRekeyed,
  onViewCurrentTest,
  onWindowResized,
  toggleMaximizeWindow,
} from "../shared/ipc/ipc";
import { DRAG_REGION_ATTRIBUTE } from "../shared/ipc/bridge";
import { useRunStore } from "../shared/run/runStore";
import { AppMark } from "../shared/ui/AppMark";
import { Icon } from "../shared/ui/Icon";
import { isRouteLocked, ROUTES, type RouteId } from "./routes";

const ignore = () => {};

/** Subscribes once; drops the listener on unmount, also when it arrives after unmount. */
function useListener(subscribe: () => Promise<() => void>) {
  useEffect(() => {
    let gone = false;
    let stop: (() => void) | null = null;
    subscribe().then(
      (s) => {
        if (gone) s();
        else stop = s;
      },
      ignore,
    );
    return () => {
      gone = true;
      stop?.();
    };
    // subscribe is stable for the frame's life
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

function TitleBar() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let alive = true;
    const read = () =>
      isWindowMaximized().then(
        (m) => alive && setMaximized(m),
        ignore,
      );
    read();
    let stop: (() => void) | null = null;
    onWindowResized(read).then((s) => {
      if (alive) stop = s;
      else s();
    }, ignore);
    return () => {
      alive = false;
      stop?.();
    };
  }, []);

  return (
    <header className="titlebar">
      {/* The shell moves the window on a press here and maximizes it on a double-click. */}
      <div className="titlebar-drag" {...{ [DRAG_REGION_ATTRIBUTE]: "" }}>
        <AppMark size={20} />
        <span className="titlebar-name">{PRODUCT_NAME}</span>
      </div>
      <div className="titlebar-buttons">
        <button
          type="button"
          className="titlebar-btn"
          aria-label="Minimize window"
          title="Minimize window"
          onClick={() => minimizeWindow().catch(ignore)}
        >
          <Icon name="minimize" size={16} />
        </button>
        <button
          type="button"
          className="titlebar-btn"
          aria-label={maximized ? "Restore window" : "Maximize window"}
          title={maximized ? "Restore window" : "Maximize window"}
          onClick={() => toggleMaximizeWindow().catch(ignore)}
        >
          <Icon name={maximized ? "restore" : "maximize"} size={16} />
        </button>
        <button
          type="button"
          className="titlebar-btn"
          aria-label="Close window"
          title="Close window"
          onClick={() => hideWindow().catch(ignore)}
        >
          <Icon name="close" size={16} />
        </button>
      </div>
    </header>
  );
}

function AccountButton({ current, onNavigate }: { current: boolean; onNavigate: (id: RouteId) => void }) {
  const status = useAccountStore((s) => s.status);
  const person = signedInPerson(status);
  const name = person ? person.name || "Account" : "Account";
  const email = person?.email ?? null;
  const parts = person ? [person.name, person.email].filter((p): p is string => !!p) : [];
  return (
    <button
      type="button"
      className="nav-item nav-account"
      aria-current={current ? "page" : undefined}
      aria-label={person ? `Account: ${parts.join(", ")}` : "Account"}
      title={person ? parts.join("\n") : undefined}
      onClick={() => onNavigate("account")}
    >
      <Icon name="account" />
      <span className="nav-label">
        <span className="nav-name">{name}</span>
        {email ? <span className="nav-email">{email}</span> : null}
      </span>
    </button>
  );
}

function Sidebar({
  route,
  onNavigate,
  hostActive,
  updateEntry,
}: {
  route: RouteId;
  onNavigate: (id: RouteId) => void;
  hostActive: boolean;
  updateEntry?: ReactNode;
}) {
  return (
    <nav className="sidebar" aria-label="Main">
      {ROUTES.map((r) => {
        if (isRouteLocked(r.id)) {
          return (
            <button
              key={r.id}
              type="button"
              className="nav-item nav-locked"
              aria-disabled="true"
              title={`${r.label} is coming soon`}
              data-route={r.id}
            >
              <Icon name={r.icon} />
              <span className="nav-label">
                <span>{r.label}</span>
                <span className="nav-soon">
                  <Icon name="lock" size={11} />
                  Coming soon
                </span>
              </span>
            </button>
          );
        }
        return (
          <button
            key={r.id}
            type="button"
            className="nav-item"
            aria-current={route === r.id ? "page" : undefined}
            data-route={r.id}
            onClick={() => onNavigate(r.id)}
          >
            <Icon name={r.icon} />
            <span className="nav-label">{r.label}</span>
            {r.id === "host-server" && hostActive ? <span className="nav-badge">On</span> : null}
          </button>
        );
      })}
      {updateEntry}
      <AccountButton current={route === "account"} onNavigate={onNavigate} />
    </nav>
  );
}

export interface AppShellProps {
  bare: boolean;
  route: RouteId;
  onNavigate: (id: RouteId) => void;
  children: ReactNode;
  /** Drawn in both modes (the update dialog and the quit question). */
  overlays?: ReactNode;
  /** Above every screen but the sign-in page. */
  banner?: ReactNode;
  updateEntry?: ReactNode;
  hostActive?: boolean;
}

export function AppShell(props: AppShellProps) {
  const { bare, route, onNavigate } = props;
  const load = useAccountStore((s) => s.load);

  useEffect(() => {
    load();
  }, [route, load]);

  useListener(() => onViewCurrentTest(() => onNavigate("quick-test")));
  useListener(() => onRunRekeyed((p) => useRunStore.getState().renameRun(p.old, p.new)));

  return (
    <div className="window">
      <TitleBar />
      {bare ? (
        <main className="content-bare">{props.children}</main>
      ) : (
        <div className="body">
          <Sidebar
            route={route}
            onNavigate={onNavigate}
            hostActive={props.hostActive ?? false}
            updateEntry={props.updateEntry}
          />
          <main className="content">
            {props.banner}
            {props.children}
          </main>
        </div>
      )}
      {props.overlays}
    </div>
  );
}
