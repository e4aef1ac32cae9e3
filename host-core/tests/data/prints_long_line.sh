#!/bin/sh
# A client line padded past 2 MiB, then an ordinary one: only the second may be read.
printf '{"event":"start","data":{"connected":[{"remote_host":"192.0.2.8"}],"pad":"'
head -c 2097152 /dev/zero | tr '\0' 'x'
echo '"}}'
echo '{"event":"start","data":{"connected":[{"remote_host":"192.0.2.9"}]}}'
read -r code < "$1"
