#!/usr/bin/env bash
# Whether the set-up builds the page again: only a file of the page newer than the last build
# counts, never what the page's builds and its tests leave beside it. Each case makes a copy of the
# project with the project's and the page's own ignore rules, built before the stamp, then does one
# thing in the page's folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
. "$root/scripts/page.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# case name | expected (built again: yes or no) | what happens after the last build
cases=(
  "the mount page of the screen tests|no|mkdir -p dist-mount/assets && echo x >dist-mount/index.html"
  "the bench page|no|mkdir -p dist-bench && echo x >dist-bench/index.html"
  "the browser tests' results|no|mkdir -p test-results && echo x >test-results/trace.zip"
  "the test runner's cache|no|mkdir -p node_modules/.vite && echo x >node_modules/.vite/results.json"
  "the page's own build|no|echo y >dist/index.html"
  "nothing|no|true"
  "a source changed|yes|echo changed >>features/screen.ts"
  "a new source not yet added|yes|echo new >features/other.ts"
  "the build's stamp removed|yes|rm ../build/ui-built.stamp"
  "the build removed|yes|rm -r dist"
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name want action <<<"$c"
  repo="$work/$(printf '%s' "$name" | tr -c 'a-z' '-')"
  ui="$repo/ui"
  stamp="$repo/build/ui-built.stamp"
  mkdir -p "$ui/features" "$ui/dist" "$repo/build"
  cp "$root/.gitignore" "$repo/.gitignore"
  cp "$root/ui/.gitignore" "$ui/.gitignore"
  echo 'export const x = 1;' >"$ui/features/screen.ts"
  echo '<!doctype html>' >"$ui/dist/index.html"
  git -C "$repo" init -q
  git -C "$repo" add .gitignore ui
  # The sources and the build before the stamp; what the case does comes after it.
  find "$ui" -exec touch -d '2001-01-01 00:00' {} +
  touch -d '2001-01-02 00:00' "$stamp"
  (cd "$ui" && eval "$action")
  if page_changed "$ui" "$stamp"; then got=yes; else got=no; fi
  if [ "$got" = "$want" ]; then
    echo "ok: $name"
  else
    echo "FAILED: $name: built again: $got, expected $want"
    failed=1
  fi
done
exit "$failed"
