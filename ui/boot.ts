// The page's entry. index.html already holds the first frame, so the window can paint it as soon
// as the style sheet is in. The bundle starts once the page has loaded and that frame is on
// screen: parsed and run earlier, it holds both the load and the paint back.
const start = () => void import("./main");
const afterNextPaint = () => requestAnimationFrame(() => setTimeout(start, 0));
if (document.readyState === "complete") afterNextPaint();
else window.addEventListener("load", afterNextPaint, { once: true });
