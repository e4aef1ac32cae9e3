#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh) and runs every test: the C++ suites through CTest inside a
# private session bus with an unlocked keyring and a virtual display, then the front end's tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VANTREL_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

xvfb-run -a dbus-run-session -- sh -c '
  eval "$(printf test | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  ctest --test-dir "$1" --output-on-failure -j"$(nproc)" --timeout 300
' sh "$build"

if [ -f "$root/ui/package.json" ]; then
  (cd "$root/ui" && npm test)
fi
