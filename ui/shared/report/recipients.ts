// The e-mail form's memory of the addresses last used, and its own light check of them.
export const RECIPIENTS_KEY = "report-recipients";

export function loadRecipients(): string[] {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(RECIPIENTS_KEY) ?? "null");
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
  } catch {
    return [];
  }
}

export function saveRecipients(list: readonly string[]): void {
  try {
    localStorage.setItem(RECIPIENTS_KEY, JSON.stringify(list));
  } catch {
    // Only the memory of the addresses is lost.
  }
}

export function parseRecipients(text: string): string[] {
  return text
    .split(/[\s,;]+/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

// One "@", a dot somewhere after it, and no dot in the part after the last dot; the core checks again.
const ADDRESS = /^[^\s@<>,;"]+@[^\s@<>,;"]+\.[^\s@<>,;".]+$/u;

export function looksLikeAddress(text: string): boolean {
  return ADDRESS.test(text);
}
