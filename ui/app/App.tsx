import { AppShell } from "./AppShell";
import { QuitConfirm } from "./QuitConfirm";
import { useNavigation } from "./useNavigation";
import { isRouteLocked, ROUTES, type RouteId } from "./routes";
import { QuickTestRoute } from "./QuickTestRoute";
import History from "../features/history/History";
import { CustomServerRoute } from "./CustomServerRoute";
import { AdvancedTestRoute } from "./AdvancedTestRoute";
import { UpdateBanner } from "../features/updates/UpdateBanner";
import { UpdateDialog } from "../features/updates/UpdateDialog";
import { UpdateNavItem } from "../features/updates/UpdateNavItem";
import { UpdatesCard } from "../features/updates/UpdatesCard";

function titleOf(route: RouteId): string {
  return ROUTES.find((r) => r.id === route)?.label ?? "Account";
}

// Screens of the destinations arrive feature by feature; until then each shows its title.
function Screen({ route, nav }: { route: RouteId; nav: ReturnType<typeof useNavigation> }) {
  if (route === "quick-test")
    return (
      <QuickTestRoute
        onSignIn={() => nav.setRoute("account")}
        onUseCustomServer={isRouteLocked("custom-server") ? undefined : () => nav.setRoute("custom-server")}
      />
    );
  if (route === "history") return <History />;
  // Reached only once their ids leave LOCKED_ROUTES; navigation refuses a locked destination.
  if (route === "custom-server")
    return <CustomServerRoute onSignIn={() => nav.setRoute("account")} onMoreOptions={() => nav.setRoute("advanced-test")} />;
  if (route === "advanced-test") return <AdvancedTestRoute onSignIn={() => nav.setRoute("account")} />;
  return (
    <section className="screen" data-screen={route}>
      <h1>{titleOf(route)}</h1>
      {route === "account" ? <UpdatesCard /> : null}
    </section>
  );
}

export function App() {
  const nav = useNavigation();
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
    >
      <Screen route={nav.route} nav={nav} />
    </AppShell>
  );
}
