// WebKitGTK reports the process locale as navigator.language, which is "C" under LANG=C or
// C.UTF-8; the chart plotter builds an Intl.NumberFormat from it when its module loads, and
// "C" is not a language tag, so the whole page would fail to start. Fall back to en-US then.
function isLanguageTag(tag: unknown): boolean {
  if (typeof tag !== "string" || tag === "") return false;
  try {
    new Intl.NumberFormat(tag);
    return true;
  } catch {
    return false;
  }
}

if (typeof navigator !== "undefined" && !isLanguageTag(navigator.language)) {
  Object.defineProperty(navigator, "language", { configurable: true, get: () => "en-US" });
  const languages = (navigator.languages ?? []).filter(isLanguageTag);
  Object.defineProperty(navigator, "languages", {
    configurable: true,
    get: () => (languages.length ? languages : ["en-US"]),
  });
}

export {};
