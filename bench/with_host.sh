#!/usr/bin/env bash
# Runs a load command against a plvk-host started for it on 127.0.0.1, then
# stops the host and checks that it stopped cleanly.
#   with_host.sh HOST MODULE THREADS COMMAND...
# COMMAND gets "--target 127.0.0.1:PORT" appended. Exit status: the command's,
# or 1 when the host failed to start or to stop cleanly.
set -u

if [ $# -lt 4 ]; then
  echo "usage: with_host.sh HOST MODULE THREADS COMMAND..." >&2
  exit 2
fi
host=$1 module=$2 threads=$3
shift 3

dir=$(mktemp -d "${TMPDIR:-/tmp}/plvk-load-XXXXXX")
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill -KILL "$host_pid" 2>/dev/null; fi
  rm -rf "$dir"
}
trap cleanup EXIT

cat >"$dir/host.ini" <<INI
[Host]
log = $dir/host.log
trace-output = $dir/trace.log
[Operation]
timeout = 60
INI

"$host" --config "$dir/host.ini" --listen 127.0.0.1:0 --threads "$threads" --module "$module" \
  >"$dir/stdout" 2>"$dir/stderr" &
host_pid=$!

target=
for _ in $(seq 100); do
  target=$(sed -n 's/^plvk-host: listening on //p' "$dir/stdout")
  [ -n "$target" ] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$target" ]; then
  echo "with_host.sh: plvk-host did not start:" >&2
  cat "$dir/stderr" "$dir/host.log" >&2 2>/dev/null
  exit 1
fi

timeout 660 "$@" --target "$target"
status=$?

kill -TERM "$host_pid"
stopped=
for _ in $(seq 100); do
  if ! kill -0 "$host_pid" 2>/dev/null; then stopped=yes; break; fi
  sleep 0.1
done
if [ -z "$stopped" ]; then
  echo "with_host.sh: plvk-host did not stop within 10 s of SIGTERM" >&2
  exit 1
fi
wait "$host_pid"
host_status=$?
host_pid=
if [ "$host_status" -ne 0 ]; then
  echo "with_host.sh: plvk-host exited with status $host_status" >&2
  cat "$dir/stderr" >&2
  exit 1
fi
last=$(tail -n 1 "$dir/host.log")
case "$last" in
  *" plvk-host: stopped; live blocks: 0; open region conversations: 0") ;;
  *) echo "with_host.sh: plvk-host did not stop cleanly: $last" >&2; exit 1 ;;
esac
exit "$status"
