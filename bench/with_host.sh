#!/usr/bin/env bash
# Runs a load command against a plvk-host started for it on 127.0.0.1, then
# stops the host and checks that it stopped cleanly.
#   with_host.sh HOST MODULE THREADS COMMAND...
#   with_host.sh --floor FLOOR_ECHO THREADS COMMAND...   a floor (plvk-floor-echo or
#                                                        plvk-floor-uring-echo) instead
# COMMAND gets "--target 127.0.0.1:PORT" appended. Exit status: the command's,
# or 1 when the host failed to start or to stop cleanly.
set -u

if [ $# -lt 4 ]; then
  echo "usage: with_host.sh HOST MODULE THREADS COMMAND..." >&2
  echo "       with_host.sh --floor FLOOR_ECHO THREADS COMMAND..." >&2
  exit 2
fi
floor=
if [ "$1" = --floor ]; then
  floor=$2 threads=$3
else
  host=$1 module=$2 threads=$3
fi
shift 3

. "$(dirname "$0")/common.sh"
make_scratch load
host_ini 60 >"$dir/host.ini"

if [ -n "$floor" ]; then
  if ! start_host 100 "$floor" --listen 127.0.0.1:0 --threads "$threads"; then
    echo "with_host.sh: ${floor##*/} did not start:" >&2
    cat "$dir/host.stderr" >&2
    exit 1
  fi
elif ! start_host 100 "$host" --config "$dir/host.ini" --listen 127.0.0.1:0 --threads "$threads" \
    --module "$module"; then
  echo "with_host.sh: plvk-host did not start:" >&2
  cat "$dir/host.stderr" "$dir/host.log" >&2 2>/dev/null
  exit 1
fi

timeout 660 "$@" --target "$target"
status=$?

log=$dir/host.log
[ -n "$floor" ] && log=
if ! stop_host 100 "$log"; then
  echo "with_host.sh: $stop_fault" >&2
  cat "$dir/host.stderr" >&2
  exit 1
fi
exit "$status"
