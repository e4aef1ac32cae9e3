// A home of its own for what a test starts: HOME and the XDG data, config, cache and runtime
// folders under one temporary folder, so nothing the program or the session keeps outlives it.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// Held by a running program in its runtime folder, and released as it ends.
const INSTANCE_LOCK = "com.orbelen.trafficgenerator.lock";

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
  const lock = join(runtime, INSTANCE_LOCK);
  // flock waits for the lock's release, up to its bound.
  const programEnded = () => !existsSync(lock) || spawnSync("flock", ["-w", "20", lock, "true"]).status === 0;
  return {
    home,
    env,
    /** Whether a program started in this home has ended (or none ever ran). */
    programEnded,
    /** Removes the folders once the program that wrote into them has ended. */
    remove() {
      programEnded();
      rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
    },
  };
}
