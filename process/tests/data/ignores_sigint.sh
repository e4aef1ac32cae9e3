#!/bin/sh
# A child that ignores SIGINT: only SIGKILL ends it.
trap '' INT
exec sleep 30
