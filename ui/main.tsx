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
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";

const root = document.getElementById("root");
if (!root) throw new Error("#root is missing from index.html");
// The first frame is rendered in this task rather than a scheduled one, so the page's first
// paint already shows it.
const app = createRoot(root);
flushSync(() =>
  app.render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
