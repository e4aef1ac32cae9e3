import { AppShell } from "./AppShell";
import { QuitConfirm } from "./QuitConfirm";
import { useNavigation } from "./useNavigation";
import { isRouteLocked, ROUTES, type RouteId } from "./routes";
import { QuickTestRoute } from "./QuickTestRoute";
import History from "../features/history/History";
import { CustomServerRoute } from "./CustomServerRoute";
import { AdvancedTestRoute } from "./AdvancedTestRoute";
import { HostServerRoute } from "../features/host-server/HostServerRoute";
import { isHostActive } from "../features/host-server/hostSnapshot";
import { useHostStore } from "../features/host-server/hostStore";
import { AuthScreen } from "../features/auth/AuthScreen";
import { AccountScreen } from "../features/account/AccountScreen";
import { UpdateBanner } from "../features/updates/UpdateBanner";
import { UpdateDialog } from "../features/updates/UpdateDialog";
import { UpdateNavItem } from "../features/updates/UpdateNavItem";

function titleOf(route: RouteId): string {
  return ROUTES.find((r) => r.id === route)?.label ?? "Account";
}

// Screens of the destinations arrive feature by feature; until then each shows its title.
function Screen({ route, nav }: { route: RouteId; nav: ReturnType<typeof useNavigation> }) {
  const toSignIn = () => nav.toSignIn("signIn");
  if (route === "account") return <AccountScreen onSignIn={nav.toSignIn} />;
  if (route === "quick-test")
    return (
      <QuickTestRoute
        onSignIn={toSignIn}
        onUseCustomServer={isRouteLocked("custom-server") ? undefined : () => nav.setRoute("custom-server")}
      />
    );
  if (route === "history") return <History />;
  // Reached only once their ids leave LOCKED_ROUTES; navigation refuses a locked destination.
  if (route === "custom-server")
    return <CustomServerRoute onSignIn={toSignIn} onMoreOptions={() => nav.setRoute("advanced-test")} />;
  if (route === "advanced-test") return <AdvancedTestRoute onSignIn={toSignIn} />;
  if (route === "host-server") return <HostServerRoute />;
  return (
    <section className="screen" data-screen={route}>
      <h1>{titleOf(route)}</h1>
    </section>
  );
}

export function App() {
  const nav = useNavigation();
  const hostActive = useHostStore((s) => isHostActive(s.snapshot));
  return (
    <AppShell
      bare={nav.authMode !== null}
      route={nav.route}
      onNavigate={nav.setRoute}
      banner={<UpdateBanner />}
      updateEntry={<UpdateNavItem />}
      overlays={
        <>
          <UpdateDialog />
          <QuitConfirm />
        </>
      }
      hostActive={hostActive}
    >
      {nav.authMode !== null ? (
        <AuthScreen initialMode={nav.authMode} onDone={nav.closeSignIn} onCancel={nav.closeSignIn} />
      ) : (
        <Screen route={nav.route} nav={nav} />
      )}
    </AppShell>
  );
}
