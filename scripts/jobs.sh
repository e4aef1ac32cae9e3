# Sourced by the set-up and test scripts: how many jobs the machine can hold at once, from its cores
# and the memory available now. A compile, sanitized or not, can take a gigabyte or two, so on a
# machine with many cores and little memory the cores alone would run it out of memory.
jobs_for() { # jobs_for MIB_PER_JOB: min(cores, available memory / MIB_PER_JOB), at least 1
  local per="$1" cores avail
  cores="$(nproc)"
  avail="$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)"
  local n=$((avail / per))
  [ "$n" -gt "$cores" ] && n="$cores"
  [ "$n" -lt 1 ] && n=1
  echo "$n"
}
