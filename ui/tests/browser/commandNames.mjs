// The core's command names, read from the generated table (ui/bindings/commands.ts), so the
// fake cores answer only what the real core answers.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

const table = resolve(import.meta.dirname, "../../bindings/commands.ts");
const ipc = resolve(import.meta.dirname, "../../shared/ipc/ipc.ts");

export function realCommandNames() {
  const text = readFileSync(table, "utf8");
  const list = text.match(/export const COMMAND_NAMES[^=]*=\s*(\[[^\]]*\])/);
  if (!list) throw new Error(`no COMMAND_NAMES in ${table}`);
  return JSON.parse(list[1]);
}

/** The commands the page already speaks that the core does not register yet (ipc.ts's `Planned`). */
export function plannedCommandNames() {
  const text = readFileSync(ipc, "utf8");
  const union = text.match(/type Planned\s*=([^;]*);/);
  if (!union) throw new Error(`no Planned list in ${ipc}`);
  return [...union[1].matchAll(/"([a-z_]+)"/g)].map((m) => m[1]);
}

/**
 * A fake core's configuration with the real table's names, plus those of `config.planned`: a test
 * of a screen whose commands are still planned names them; any other name is refused.
 */
export function withRealCommands(config = {}) {
  const real = realCommandNames();
  const planned = new Set(plannedCommandNames());
  // A name that has since moved into the core's table is simply real.
  const extra = (config.planned ?? []).filter((name) => !real.includes(name));
  const stray = extra.filter((name) => !planned.has(name));
  if (stray.length) throw new Error(`neither in the core's table nor planned by the page: ${stray.join(", ")}`);
  return { ...config, commands: [...real, ...extra] };
}
