#!/bin/sh
# A stand-in engine server that ends at once; with an argument it explains itself on stderr.
if [ -n "$1" ]; then
  printf '\n   iperf3: first reason  \nsecond line\n' >&2
fi
exit 3
