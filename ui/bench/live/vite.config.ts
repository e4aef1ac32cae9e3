import { resolve } from "node:path";
import { defineConfig } from "vite";

// The live chart bench page, built with the shipped page's rules into ui/dist-bench.
export default defineConfig({
  root: import.meta.dirname,
  base: "/",
  build: {
    outDir: resolve(import.meta.dirname, "../../dist-bench"),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1500,
  },
});
