import { defineConfig } from "vitest/config";

// The page is served by the shell from its own scheme under a strict policy: no inline
// script, no data-inlined assets, everything under /assets/.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1500,
  },
  server: { port: 5173, strictPort: true, host: "127.0.0.1" },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    benchmark: { include: ["bench/**/*.bench.ts"] },
    environment: "node",
  },
});
