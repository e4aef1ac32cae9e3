// Lint rules for the front end: ESLint's and typescript-eslint's recommended sets and the React hooks
// rules on the page's sources and tests; plain JavaScript rules on the Node-run browser tests; and the
// page's boundaries: shared/ imports no screen and not the frame, a screen imports shared/ and only
// the screens it is built on, the frame (app/) puts the screens together, and no module comes back
// to itself through its imports (type imports included: they tie the modules together as well).
// typescript-eslint needs the compiler's JavaScript interface, which 7.x no longer has: package.json
// keeps `typescript` as the 6.x compatibility package for it, and `tsc` comes from 7.x
// (`@typescript/native`).
import { readdirSync } from "node:fs";
import { join } from "node:path";
import js from "@eslint/js";
import { defineConfig, globalIgnores } from "eslint/config";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// The screens a screen is built on: Quick Test's location list in Advanced Test, Advanced Test's
// option model in Custom Server, and on the Account page the sign-in page's mode, code filter and
// steps and the updates card. Every other screen imports no other.
const BUILT_ON = {
  account: ["auth", "updates"],
  "advanced-test": ["quick-test"],
  "custom-server": ["advanced-test"],
};

const screens = readdirSync(join(import.meta.dirname, "features"), { withFileTypes: true })
  .filter((e) => e.isDirectory())
  .map((e) => e.name);

const boundaries = [
  { target: "./shared", from: ["./features", "./app"], message: "shared/ is below every screen and the frame." },
  { target: "./features", from: "./app", message: "A screen does not reach into the frame." },
  ...screens.map((screen) => ({
    target: `./features/${screen}`,
    from: "./features",
    except: [screen, ...(BUILT_ON[screen] ?? [])].map((s) => `./${s}`),
    message: "A piece two screens share belongs in shared/.",
  })),
];

export default defineConfig([
  globalIgnores(["dist/", "dist-mount/", "dist-bench/", "test-results/"]),
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    languageOptions: { globals: globals.browser },
  },
  {
    files: ["**/*.{ts,tsx}"],
    plugins: { "import-x": importX },
    // The modules behind each import are read with the TypeScript parser, or the circles through
    // them go unseen.
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js", ".mjs"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js", ".mjs"] })],
    },
    rules: {
      "import-x/no-restricted-paths": ["error", { basePath: import.meta.dirname, zones: boundaries }],
      "import-x/no-cycle": ["error", { includeTypes: true, ignoreExternal: true }],
    },
  },
  {
    files: ["**/*.{js,mjs}"],
    extends: [js.configs.recommended],
    // These run in Node and hand functions to the browser under test.
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
]);
