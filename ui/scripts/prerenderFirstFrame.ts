import { runnerImport, type Plugin } from "vite";

const EMPTY_ROOT = '<div id="root"></div>';
const NO_STYLE = "\0first-frame-no-style";

/** Style sheets are the bundle's business; drawing the markup needs none of them. */
function skipStyleSheets(): Plugin {
  return {
    name: "first-frame-skip-style-sheets",
    enforce: "pre",
    resolveId: (id) => (id.endsWith(".css") ? NO_STYLE : null),
    load: (id) => (id === NO_STYLE ? "export default {};" : null),
  };
}

/**
 * Writes the page's first frame (title bar, sidebar, the start screen) into index.html, so the
 * window shows it before the bundle has run; the bundle then hydrates that markup.
 */
export function prerenderFirstFrame(): Plugin {
  let root = "";
  return {
    name: "prerender-first-frame",
    apply: "build",
    configResolved(config) {
      root = config.root;
    },
    transformIndexHtml: {
      order: "pre",
      async handler(html) {
        if (!html.includes(EMPTY_ROOT)) throw new Error(`index.html has no ${EMPTY_ROOT} to draw into`);
        const { module } = await runnerImport<{ renderFirstFrame(): string }>(`${root}/scripts/renderFirstFrame.tsx`, {
          root,
          configFile: false,
          logLevel: "error",
          plugins: [skipStyleSheets()],
        });
        const markup = module.renderFirstFrame();
        // The policy allows no inline script; a frame that needs one cannot be served.
        if (/<script/i.test(markup)) throw new Error("the first frame's markup holds a script");
        // Hidden until its faces are in (boot.ts shows it); the bundle hydrates it either way.
        return html.replace(EMPTY_ROOT, `<div id="root" hidden>${markup}</div>`);
      },
    },
  };
}
