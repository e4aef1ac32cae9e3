// The page's entry. index.html already holds the first frame, hidden until the two faces it is
// drawn in are ready: laid out before them, each of its text styles first walks the font
// families' fallbacks through the system's font matching, which costs more than the faces take
// to arrive. The bundle starts once the frame is on screen: parsed and run earlier, it holds the
// paint back. The load's end does not say so: the page can finish loading before the view paints
// at all. A page that is not shown never paints, so it starts the bundle at once; a shown one
// starts it after a few seconds whatever it has painted.
const FIRST_FRAME_FONTS = ["--font-body", "--font-display"];
const FACES_WAIT_MS = 1000;
const LATEST_START_MS = 3000;

function showFrame() {
  const root = document.getElementById("root");
  if (root) root.hidden = false;
}

// The served sheet holds only the first frame's rules (scripts/firstFrameStyle.ts); the whole
// sheet it names is in before the bundle draws anything else. One that cannot be had still
// lets the bundle run.
// A sheet's link settles once the sheet is in or cannot be had.
const settled = (link: HTMLLinkElement) =>
  new Promise((r) => ["load", "error"].forEach((e) => link.addEventListener(e, r, { once: true })));

function wholeStyleSheet(): Promise<unknown> {
  const href = document.querySelector<HTMLLinkElement>("link[data-whole-sheet]")?.dataset.wholeSheet;
  if (!href) return Promise.resolve();
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.crossOrigin = "";
  link.href = href;
  const done = settled(link);
  document.head.append(link);
  return done;
}

let started = false;
function start() {
  if (started) return;
  started = true;
  showFrame();
  void wholeStyleSheet().then(() => import("./main"));
}

const afterTwoFrames = () => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(start, 0)));

function afterFirstPaint(): boolean {
  if (!PerformanceObserver.supportedEntryTypes?.includes("paint")) return false;
  const observer = new PerformanceObserver((list) => {
    if (list.getEntriesByName("first-contentful-paint").length === 0) return;
    observer.disconnect();
    afterTwoFrames();
  });
  observer.observe({ type: "paint", buffered: true });
  return true;
}

function loaded() {
  if (document.visibilityState === "hidden") return start();
  if (!afterFirstPaint()) return afterTwoFrames();
  setTimeout(start, LATEST_START_MS);
}

// The faces are declared by the style sheet, which stands after this script and need not be in
// when it runs: until it is, the document knows no face to wait for.
function styleSheetsIn(): Promise<unknown> {
  const pending = [...document.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]')].filter((l) => !l.sheet);
  return Promise.all(pending.map(settled));
}

// The design's font stacks, read from its tokens, name the faces to wait for.
function loadFaces(): Promise<unknown> {
  const tokens = getComputedStyle(document.documentElement);
  const stacks = FIRST_FRAME_FONTS.map((name) => tokens.getPropertyValue(name).trim()).filter(Boolean);
  return Promise.allSettled(stacks.map((stack) => document.fonts.load(`16px ${stack}`)));
}

// A face that fails or is slow only changes how the frame's text looks, never whether it shows.
const facesReady = styleSheetsIn().then(loadFaces);
void Promise.race([facesReady, new Promise((r) => setTimeout(r, FACES_WAIT_MS))]).then(showFrame);

if (document.readyState === "complete") loaded();
else window.addEventListener("load", loaded, { once: true });
