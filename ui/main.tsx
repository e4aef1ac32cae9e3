import "./shared/chart/localeGuard";
import "@fontsource-variable/inter/wght.css";
import "@fontsource-variable/space-grotesk/wght.css";
import "uplot/dist/uPlot.min.css";
import "./shared/styles/tokens.css";
import "./shared/styles/app.css";
import "./shared/styles/screens.css";
import "./shared/styles/host.css";
import "./shared/styles/forms.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";

const root = document.getElementById("root");
if (!root) throw new Error("#root is missing from index.html");
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
