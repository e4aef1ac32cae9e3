#!/bin/sh
# Writes 1 MiB to stderr, then fails.
head -c 1048576 /dev/zero | tr '\0' 'e' >&2
exit 3
