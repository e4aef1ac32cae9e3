import { StrictMode } from "react";
import { App } from "./App";

/** The page's whole tree: drawn into index.html when the page is built, then taken over by the bundle. */
export function Root() {
  return (
    <StrictMode>
      <App />
    </StrictMode>
  );
}
