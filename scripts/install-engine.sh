#!/usr/bin/env bash
# Puts Debian 13's iperf3 (3.17 or later has --json-stream) and the libraries it needs into a
# private folder of the build tree and writes the launcher "traffic-engine" beside the program.
# Nothing outside the build tree is changed; the system's apt sources are only read.
# With a second build folder whose engine is installed, the launcher starts that one instead.
set -euo pipefail
build="${1:?build folder}"
share="${2:-}"
mkdir -p "$build"
build="$(cd "$build" && pwd)" # apt reads its paths after a cd
engine="$build/engine-root"
launcher="$build/app/traffic-engine"
mkdir -p "$build/app"

version_ok() { # prints the version of an iperf3 command line and checks it is >= 3.17
  local out
  out="$("$@" --version 2>/dev/null | head -1)" || return 1
  [[ "$out" =~ ^iperf\ 3\.([0-9]+) ]] && [ "${BASH_REMATCH[1]}" -ge 17 ]
}

if [ -x "$launcher" ] && version_ok "$launcher"; then exit 0; fi

write_launcher() {
  local tmp="$launcher.tmp"
  printf '%s\n' "$1" >"$tmp"
  chmod 755 "$tmp"
  mv -f "$tmp" "$launcher"
}

if [ -n "$share" ] && version_ok "$share/app/traffic-engine"; then
  write_launcher "#!/bin/sh
exec \"$(cd "$share/app" && pwd)/traffic-engine\" \"\$@\""
  exit 0
fi

if command -v iperf3 >/dev/null && version_ok iperf3; then
  write_launcher "#!/bin/sh
exec $(command -v iperf3) \"\$@\""
  exit 0
fi

apt_dir="$build/engine-apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/debs"
cat >"$apt_dir/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
SRC
apt_opts=(
  -o APT::Sandbox::User=root
  -o Dir::Etc::SourceList="$apt_dir/sources.list"
  -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  -o Dir::State::status=/dev/null
  -o APT::Architecture=amd64
)
mkdir -p "$apt_dir/cache/archives/partial"
# A mirror caught mid-sync can serve a partial index; fetch again before giving up.
fetched=0
for attempt in 1 2 3; do
  if apt-get "${apt_opts[@]}" update &&
    (cd "$apt_dir/debs" && rm -f ./*.deb &&
      apt-get "${apt_opts[@]}" download iperf3 libiperf0 libc6 libssl3t64 libsctp1 zlib1g libzstd1); then
    fetched=1
    break
  fi
  echo "engine download failed (attempt $attempt), retrying" >&2
  rm -rf "$apt_dir/lists" && mkdir -p "$apt_dir/lists/partial"
  sleep $((attempt * 5))
done
[ "$fetched" -eq 1 ] || { echo "could not download the engine packages" >&2; exit 1; }

rm -rf "$engine.new"
mkdir -p "$engine.new"
for deb in "$apt_dir"/debs/*.deb; do dpkg -x "$deb" "$engine.new"; done
lib="$engine.new/usr/lib/x86_64-linux-gnu"
if ! version_ok "$lib/ld-linux-x86-64.so.2" --library-path "$lib" "$engine.new/usr/bin/iperf3"; then
  echo "the unpacked engine does not report 3.17 or later" >&2
  exit 1
fi
rm -rf "$engine"
mv "$engine.new" "$engine"
lib="$engine/usr/lib/x86_64-linux-gnu"
write_launcher "#!/bin/sh
exec \"$lib/ld-linux-x86-64.so.2\" --library-path \"$lib\" \"$engine/usr/bin/iperf3\" \"\$@\""
