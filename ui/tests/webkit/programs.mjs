// Where the built program for end-to-end tests and the engine launcher live.
import { resolve } from "node:path";

const build = process.env.VANTREL_BUILD_DIR ?? resolve(import.meta.dirname, "../../../build");
export const automationProgram = resolve(build, "app/vantrel-automation");
export const engineLauncher = resolve(build, "app/traffic-engine");
