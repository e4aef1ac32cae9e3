// Lint rules for the front end: ESLint's and typescript-eslint's recommended sets and the React hooks
// rules on the page's sources and tests; plain JavaScript rules on the Node-run browser tests.
// typescript-eslint needs the compiler's JavaScript interface, which 7.x no longer has: package.json
// keeps `typescript` as the 6.x compatibility package for it, and `tsc` comes from 7.x
// (`@typescript/native`).
import js from "@eslint/js";
import { defineConfig, globalIgnores } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default defineConfig([
  globalIgnores(["dist/", "dist-mount/", "dist-bench/", "test-results/"]),
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    languageOptions: { globals: globals.browser },
  },
  {
    files: ["**/*.{js,mjs}"],
    extends: [js.configs.recommended],
    // These run in Node and hand functions to the browser under test.
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
]);
