#!/bin/sh
# Writes its process id to the file named by its first argument, then waits.
echo $$ > "$1.tmp" && mv "$1.tmp" "$1"
exec sleep 30
