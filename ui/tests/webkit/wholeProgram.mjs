// Where the build put the program's test build and what it was built against (written by
// app/CMakeLists.txt), or null when that build is not there.
import { existsSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";

const root = resolve(import.meta.dirname, "../../..");

export function wholeProgram() {
  const build = process.env.VANTREL_BUILD_DIR || join(root, "build");
  const file = join(build, "app", "vantrel_test_build.json");
  if (!existsSync(file)) return null;
  const info = JSON.parse(readFileSync(file, "utf8"));
  return existsSync(info.program) && existsSync(info.engine) ? info : null;
}
