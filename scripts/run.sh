#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh) and starts the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VANTREL_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
if [ ! -x "$build/app/vantrel" ]; then
  echo "The program's window is not built yet; only the libraries and their tests are." >&2
  exit 1
fi
exec "$build/app/vantrel" "$@"
