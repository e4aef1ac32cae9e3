#!/bin/sh
# A stand-in engine server: a client connects at once, then it crashes with the exit code the
# test writes into the control FIFO given as the first argument. With "once" as the second
# argument, every child after the first ends at once without a word.
if [ "$2" = once ]; then
  [ -e "$1.started" ] && exit 4
  : > "$1.started"
fi
echo '{"event":"start","data":{"connected":[{"remote_host":"192.0.2.7"}]}}'
read -r code < "$1"
echo "iperf3: crashed hard" >&2
exit "$code"
