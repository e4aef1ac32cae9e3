# Sourced by the set-up: whether the page must be built again.
# page_changed UI_DIR STAMP: true without a stamp or a build, or when a file of the page is newer
# than the stamp. The page's files are those git keeps or would keep (tracked, or new and not
# ignored), so what the builds and the tests write beside them (dist/, dist-mount/, test-results/,
# node_modules/) never counts: a rebuilt page has new file times, and the program that embeds it
# would be linked again on the next start.
page_changed() {
  local ui="$1" stamp="$2" files f
  [ -f "$stamp" ] && [ -d "$ui/dist" ] || return 0
  # Outside a git checkout its files cannot be told from what was written there: build.
  git -C "$ui" rev-parse --git-dir >/dev/null 2>&1 || return 0
  mapfile -d '' files < <(git -C "$ui" ls-files -z --cached --others --exclude-standard)
  for f in "${files[@]}"; do
    [ "$ui/$f" -nt "$stamp" ] && return 0
  done
  return 1
}
