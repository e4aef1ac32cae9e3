#!/bin/sh
# An engine that ignores SIGINT: only SIGKILL ends it.
trap '' INT
echo '{"event":"start","data":{"version":"fake"}}'
exec sleep 30
