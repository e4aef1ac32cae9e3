import { JSDOM } from "jsdom";
import postcss, { type AtRule, type Root } from "postcss";
import type { Plugin } from "vite";

const WHOLE_SHEET = /^assets\/style-[\w-]+\.css$/;
// States the served frame is not in yet but may be put in before the whole sheet is in.
const STATES = /:(hover|focus-visible|focus-within|focus|active|visited|target)\b/g;
const PSEUDO_ELEMENTS = /::?(before|after|placeholder|selection|marker|backdrop|first-line|first-letter|-webkit-[\w-]+)/g;
const GROUPS = /^(media|supports|layer|container)$/i;

/** Whether a selector can match an element of the document, now or in one of those states. */
function mayMatch(doc: Document, selector: string): boolean {
  const plain = selector.replace(PSEUDO_ELEMENTS, "").replace(STATES, "").trim() || "*";
  try {
    return doc.querySelector(plain) !== null;
  } catch {
    return true; // a selector the matcher cannot read stays
  }
}

/** The sheet without the rules that match nothing in the document; at-rules and order stay. */
export function firstFrameSheet(css: string, html: string): string {
  const doc = new JSDOM(html).window.document;
  const root: Root = postcss.parse(css);
  root.walkRules((rule) => {
    const parent = rule.parent as AtRule | undefined;
    if (parent?.type === "atrule" && /keyframes$/i.test(parent.name)) return;
    if (!rule.selectors.some((s) => mayMatch(doc, s))) rule.remove();
  });
  root.walkAtRules((at) => {
    if (GROUPS.test(at.name) && at.nodes?.length === 0) at.remove();
  });
  return root.toString();
}

/**
 * The served page links a sheet of only the rules its first frame's markup uses: parsing and
 * matching the whole sheet held the first paint back. The whole sheet, in its own order, is named
 * on that link (data-whole-sheet) and boot.ts brings it in before the bundle runs; coming after
 * the first one with every rule of it, it decides every style from then on exactly as alone.
 */
export function firstFrameStyle(): Plugin {
  return {
    name: "first-frame-style",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      const page = bundle["index.html"];
      const whole = Object.keys(bundle).find((f) => WHOLE_SHEET.test(f));
      if (!page || page.type !== "asset" || !whole) return;
      const sheet = bundle[whole];
      if (sheet.type !== "asset") return;
      const html = String(page.source);
      const link = `<link rel="stylesheet" crossorigin href="/${whole}">`;
      if (!html.includes(link)) throw new Error(`index.html does not link ${whole} as expected`);
      const ref = this.emitFile({ type: "asset", name: "first-frame.css", source: firstFrameSheet(String(sheet.source), html) });
      page.source = html.replace(
        link,
        `<link rel="stylesheet" crossorigin href="/${this.getFileName(ref)}" data-whole-sheet="/${whole}">`,
      );
    },
  };
}
