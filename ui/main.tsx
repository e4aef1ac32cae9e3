import "./shared/chart/localeGuard";
import "@fontsource-variable/inter/wght.css";
import "@fontsource-variable/space-grotesk/wght.css";
import "uplot/dist/uPlot.min.css";
import "./shared/styles/tokens.css";
import "./shared/styles/app.css";
import "./shared/styles/screens.css";
import "./shared/styles/forms.css";
import { createRoot, hydrateRoot } from "react-dom/client";
import { Root } from "./app/Root";

const root = document.getElementById("root");
if (!root) throw new Error("#root is missing from index.html");
// The built page already holds the first frame, drawn from the same tree, and the bundle takes
// that markup over in place; only the development server hands out an empty root.
if (root.firstChild) hydrateRoot(root, <Root />);
else createRoot(root).render(<Root />);
