#!/bin/sh
# Prints a start record, closes both outputs and lives on.
echo '{"event":"start","data":{"version":"fake"}}'
exec >&- 2>&-
exec sleep 30
