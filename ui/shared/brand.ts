export const PRODUCT_NAME = "Sorvik - Orbelen Bandwidth Generator";

const ENGINE_WORD = /iperf3?/gi;

/** For texts shown by the page that did not pass the core's scrub. */
export function withoutEngineName(text: string): string {
  return text.replace(ENGINE_WORD, "engine");
}

/** True when the text names the measuring program in any letter case. */
export function namesEngine(text: string | null | undefined): boolean {
  return typeof text === "string" && /iperf/i.test(text);
}
