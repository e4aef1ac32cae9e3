// Loaded by the build only: the page's first frame as markup, from the same tree the bundle draws.
import { renderToString } from "react-dom/server";
import { Root } from "../app/Root";

export function renderFirstFrame(): string {
  return renderToString(<Root />);
}
