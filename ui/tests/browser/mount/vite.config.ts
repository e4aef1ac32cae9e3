import { resolve } from "node:path";
import { defineConfig } from "vite";

// The screen-mounting test page, built with the shipped page's rules into ui/dist-mount.
export default defineConfig({
  root: import.meta.dirname,
  base: "/",
  build: { outDir: resolve(import.meta.dirname, "../../../dist-mount"), emptyOutDir: true, assetsInlineLimit: 0, cssCodeSplit: false, modulePreload: { polyfill: false }, chunkSizeWarningLimit: 1500 },
});
