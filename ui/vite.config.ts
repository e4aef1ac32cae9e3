import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { firstFrameStyle } from "./scripts/firstFrameStyle";
import { prerenderFirstFrame } from "./scripts/prerenderFirstFrame";

// The Latin faces of the two families the frame draws with. Asked for from the page's head, they
// arrive while the script is still being parsed, instead of after the first layout finds them in
// the style sheet and the first frame waits for them.
const FIRST_FRAME_FONTS = /^assets\/(inter|space-grotesk)-latin-wght-normal-[\w-]+\.woff2$/;

function preloadFirstFrameFonts(): Plugin {
  return {
    name: "preload-first-frame-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const files = Object.keys(ctx.bundle ?? {}).filter((f) => FIRST_FRAME_FONTS.test(f)).sort();
        return files.map((f) => ({
          tag: "link",
          attrs: { rel: "preload", href: `/${f}`, as: "font", type: "font/woff2", crossorigin: "" },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

// The page is served by the shell from its own scheme under a strict policy: no inline
// script, no data-inlined assets, everything under /assets/.
export default defineConfig({
  base: "/",
  plugins: [prerenderFirstFrame(), preloadFirstFrameFonts(), firstFrameStyle()],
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
