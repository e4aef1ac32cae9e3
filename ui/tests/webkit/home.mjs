// A home of its own for what a test starts: HOME and the XDG data, config, cache and runtime
// folders under one temporary folder, so nothing the program or the session keeps outlives it.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

/** Makes the folders; `env` is this process's environment with `extra`, pointed at them. */
export function privateHome(prefix, extra = {}) {
  const home = mkdtempSync(join(tmpdir(), `${prefix}-`));
  const runtime = join(home, "run");
  mkdirSync(runtime, { mode: 0o700 });
  const env = {
    ...process.env,
    ...extra,
    HOME: home,
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_RUNTIME_DIR: runtime,
  };
  return {
    home,
    env,
    // A program the driver ended on quitting may still be writing its last files.
    remove: () => rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 }),
  };
}
