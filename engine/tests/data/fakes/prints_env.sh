#!/bin/sh
# Prints its environment and its arguments, one per line, then a CRLF-ended line.
env
for a in "$@"; do echo "arg=$a"; done
printf 'crlf-line\r\n'
