// A host element in the document with a React root on it, for tests that render into the page.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";

export function mountHost(): { host: HTMLDivElement; root: Root } {
  const host = document.createElement("div");
  document.body.appendChild(host);
  return { host, root: createRoot(host) };
}

export async function unmountHost(host: HTMLDivElement, root: Root): Promise<void> {
  await act(async () => root.unmount());
  host.remove();
}
