// The core's command names, read from the generated table (ui/bindings/commands.ts), so the
// fake cores answer only what the real core answers.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

const table = resolve(import.meta.dirname, "../../bindings/commands.ts");

export function realCommandNames() {
  const text = readFileSync(table, "utf8");
  const list = text.match(/export const COMMAND_NAMES[^=]*=\s*(\[[^\]]*\])/);
  if (!list) throw new Error(`no COMMAND_NAMES in ${table}`);
  return JSON.parse(list[1]);
}

/** A fake core's configuration with the real table's names. */
export function withRealCommands(config = {}) {
  return { ...config, commands: realCommandNames() };
}
