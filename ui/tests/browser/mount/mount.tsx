// Mounts one test route by itself, named by the address's hash, so the browser tests reach
// screens that the shipped frame keeps locked.
import "../../../shared/chart/localeGuard";
import "@fontsource-variable/inter/wght.css";
import "@fontsource-variable/space-grotesk/wght.css";
import "uplot/dist/uPlot.min.css";
import "../../../shared/styles/tokens.css";
import "../../../shared/styles/app.css";
import "../../../shared/styles/screens.css";
import "../../../shared/styles/forms.css";
import { createRoot } from "react-dom/client";
import { AdvancedTestRoute } from "../../../app/AdvancedTestRoute";
import { CustomServerRoute } from "../../../app/CustomServerRoute";
import { HostServerRoute } from "../../../features/host-server/HostServerRoute";

const w = window as unknown as { __moreOptions?: number };
const screen =
  location.hash === "#advanced" ? (
    <AdvancedTestRoute />
  ) : location.hash === "#host" ? (
    <HostServerRoute />
  ) : (
    <CustomServerRoute onMoreOptions={() => (w.__moreOptions = (w.__moreOptions ?? 0) + 1)} />
  );
createRoot(document.getElementById("root")!).render(
  <div className="window">
    <main className="content mounted">{screen}</main>
  </div>,
);
