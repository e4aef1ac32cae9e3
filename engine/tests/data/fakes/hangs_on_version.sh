#!/bin/sh
# Never answers the version probe.
if [ "$1" = "--version" ]; then exec sleep 30; fi
echo "iperf 3.18"
