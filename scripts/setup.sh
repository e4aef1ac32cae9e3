#!/usr/bin/env bash
# Installs what the project needs on Debian 12 and builds it. Safe to run again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VANTREL_BUILD_DIR:-$root/build}"

sudo_() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  build-essential cmake ninja-build pkg-config ca-certificates git clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libasio-dev libspdlog-dev libfmt-dev
  libsqlite3-dev sqlite3 libssl-dev libcurl4-openssl-dev uuid-dev libsodium-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver libayatana-appindicator3-dev libnotify-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 xvfb xauth
  chromium chromium-driver fonts-dejavu-core poppler-utils
  openssl python3 iproute2 nftables debian-archive-keyring
)
# One query for every package: asked one at a time, this alone took a second of each start.
mapfile -t missing < <(
  dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
    awk -v want="${packages[*]}" '$NF == "installed" { ok[$1] = 1 }
      END { n = split(want, w, " "); for (i = 1; i <= n; i++) if (!(w[i] in ok)) print w[i] }'
)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_ apt-get update
  sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

"$root/scripts/install-engine.sh" "$build"

# The page is built again only when one of its own files is newer than the last build.
. "$root/scripts/page.sh"
page_stamp="$build/ui-built.stamp"
if [ -f "$root/ui/package.json" ]; then
  (cd "$root/ui" &&
    { [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; })
  if page_changed "$root/ui" "$page_stamp"; then
    touch "$page_stamp.new"
    (cd "$root/ui" && npm run build)
    mv -f "$page_stamp.new" "$page_stamp"
  fi
fi

. "$root/scripts/jobs.sh"
if [ ! -f "$build/build.ninja" ]; then # once configured, the build itself configures again when it must
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${VANTREL_BUILD_TYPE:-RelWithDebInfo}"
fi
cmake --build "$build" -j"$(jobs_for 1500)"
