#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh) and runs every test: the C++ formatting check, the C++ suites
# through CTest inside a private session bus with an unlocked keyring and a virtual display, the same
# suites again built with AddressSanitizer and UndefinedBehaviorSanitizer in a second build folder,
# then the front end's type check, lint and tests. Every step runs; the command fails if any did.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VANTREL_BUILD_DIR:-$root/build}"
sanitized="${VANTREL_SANITIZE_BUILD_DIR:-$build-asan}"
"$root/scripts/setup.sh"
. "$root/scripts/jobs.sh"

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

failed=()
step() { # step NAME COMMAND...: runs one check; ok tells whether it passed, failed lists those that did not
  local name="$1"
  shift
  echo "== $name"
  if "$@"; then ok=1; else ok=0; failed+=("$name"); fi
}

in_session() { # runs a command under a virtual display and a private bus with an unlocked keyring
  xvfb-run -a dbus-run-session -- sh -c '
    eval "$(printf test | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
    exec "$@"' sh "$@"
}

check_format() {
  (cd "$root" && git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror)
}

build_sanitized() { # the engine is the ordinary build's; only the project's own code is instrumented
  "$root/scripts/install-engine.sh" "$sanitized" "$build" &&
    cmake -S "$root" -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE="${VANTREL_BUILD_TYPE:-RelWithDebInfo}" \
      -DVANTREL_SANITIZE=ON &&
    cmake --build "$sanitized" -j"$(jobs_for 2500)"
}

ctest_in() { # ctest_in BUILD MIB_PER_TEST [NAME=VALUE...]: every test of a build folder, in the session
  local dir="$1" per="$2"
  shift 2
  in_session env "$@" ctest --test-dir "$dir" --output-on-failure -j"$(jobs_for "$per")" --timeout 300
}

in_ui() { (cd "$root/ui" && npm "$@"); }

step "C++ formatting" check_format
step "C++ tests" ctest_in "$build" 1000
step "sanitizer build" build_sanitized
if [ "$ok" -eq 1 ]; then
  # Undefined behaviour already stops the program (built not to recover); this adds its stack.
  step "C++ tests under sanitizers" ctest_in "$sanitized" 1800 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
fi
if [ -f "$root/ui/package.json" ]; then
  step "front end type check" in_ui run typecheck
  step "front end lint" in_ui run lint
  step "front end tests" in_ui test
fi

if [ "${#failed[@]}" -gt 0 ]; then
  printf 'failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
