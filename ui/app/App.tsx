import { AppShell } from "./AppShell";
import { QuitConfirm } from "./QuitConfirm";
import { useNavigation } from "./useNavigation";
import { ROUTES, type RouteId } from "./routes";
import { QuickTestInterim } from "../features/live-test/QuickTestInterim";

function titleOf(route: RouteId): string {
  return ROUTES.find((r) => r.id === route)?.label ?? "Account";
}

// Screens of the destinations arrive feature by feature; until then each shows its title.
function Screen({ route }: { route: RouteId }) {
  if (route === "quick-test") return <QuickTestInterim />;
  return (
    <section className="screen" data-screen={route}>
      <h1>{titleOf(route)}</h1>
    </section>
  );
}

export function App() {
  const nav = useNavigation();
  return (
    <AppShell bare={nav.authMode !== null} route={nav.route} onNavigate={nav.setRoute} overlays={<QuitConfirm />}>
      <Screen route={nav.route} />
    </AppShell>
  );
}
