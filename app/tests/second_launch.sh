#!/bin/sh
# The program under the virtual display: a second launch hands over and ends with 0, and the
# first one leaves cleanly (exit 0) on SIGTERM.
set -u
exe="$1"
[ -n "${DISPLAY:-}" ] || { echo "no display; skipped"; exit 0; }
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/share" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$exe" >"$home/first.log" 2>&1 &
first=$!
i=0
while [ ! -S "$XDG_RUNTIME_DIR/com.orbelen.trafficgenerator.sock" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
[ -S "$XDG_RUNTIME_DIR/com.orbelen.trafficgenerator.sock" ] || { echo "no instance socket"; cat "$home/first.log"; kill $first; exit 1; }
sleep 1
timeout 20 "$exe" >"$home/second.log" 2>&1
second=$?
kill -0 $first 2>/dev/null || { echo "the first copy ended"; cat "$home/first.log"; exit 1; }
kill -TERM $first
wait $first
code=$?
[ $second -eq 0 ] || { echo "second launch ended with $second"; cat "$home/second.log"; exit 1; }
[ $code -eq 0 ] || { echo "first copy ended with $code"; cat "$home/first.log"; exit 1; }
[ -f "$XDG_DATA_HOME/com.orbelen.trafficgenerator/history.db" ] || { echo "no history database"; exit 1; }
echo ok
