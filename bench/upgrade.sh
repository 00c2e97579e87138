#!/usr/bin/env bash
# Upgrades in place under load: plvk-host started again and again with -x on
# the running one's control socket, each new one taking the listening
# sockets while two plvk-load runs go on: one a connection per request, one
# long conversations that reconnect when the old host closes them. The new
# hosts take turns: a copy of the binary, a copy of the module, a new
# configuration (a grace time of its own).
#   bench/upgrade.sh BUILD_DIR [SECONDS [UPGRADES]]
# SECONDS: 60 (5 to 600); UPGRADES: 20, spread over the run. Reports the
# connections refused and the requests lost of each load; passes when every
# one is 0, every old host exited 0 with the clean stop line, and the last
# one stops so on SIGTERM.
set -u

here=$(cd "$(dirname "$0")" && pwd)
. "$here/host_control.sh"
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: upgrade.sh BUILD_DIR [SECONDS [UPGRADES]]" >&2
  exit 2
fi
build=$1 seconds=${2:-60} upgrades=${3:-20}
if ! [ "$seconds" -ge 5 ] 2>/dev/null || [ "$seconds" -gt 600 ] ||
   ! [ "$upgrades" -ge 1 ] 2>/dev/null || [ "$upgrades" -gt 200 ]; then
  echo "upgrade.sh: SECONDS must be 5 to 600 and UPGRADES 1 to 200" >&2
  exit 2
fi
host=$build/plvk-host/plvk-host module=$build/connector/libtonq-plvk.so
load=$build/tools/plvk-load
for file in "$host" "$module" "$load"; do
  [ -e "$file" ] || { echo "upgrade.sh: no $file; build first" >&2; exit 2; }
done

dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  tail -n 20 "$dir/host.log" >&2
  exit 1
}

cp "$host" "$dir/plvk-host-copy"
cp "$module" "$dir/module-copy.so"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
config() {
  printf '[Host]\nlisten = 127.0.0.1:%s\nlog = %s/host.log\ngrace-seconds = %s\n' \
    "$port" "$dir" "$1"
  printf '[Control]\nsocket = %s/control.sock\nhand-over = yes\n' "$dir"
}
config 5 >"$dir/a.ini"
config 6 >"$dir/b.ini"

start_host 100 "$host" -c "$dir/a.ini" -m "$module" -j 2 || fail "the first host did not start"
pids+=("$host_pid")
"$load" --target "127.0.0.1:$port" --connections 8 --threads 1 --seconds "$seconds" \
  --connection-per-request --sizes 0,64,1024 --json >"$dir/per-request.json" 2>"$dir/per-request.err" &
per_request=$!
"$load" --target "127.0.0.1:$port" --connections 32 --threads 1 --seconds "$seconds" \
  --reconnect --json >"$dir/long.json" 2>"$dir/long.err" &
long=$!
pids+=("$per_request" "$long")

pause=$(awk -v s="$seconds" -v n="$upgrades" 'BEGIN { printf "%.2f", (s - 2) / (n + 1) }')
for n in $(seq "$upgrades"); do
  sleep "$pause"
  case $((n % 3)) in
    0) new=("$dir/plvk-host-copy" -c "$dir/a.ini" -m "$module") ;;
    1) new=("$host" -c "$dir/a.ini" -m "$dir/module-copy.so") ;;
    2) new=("$host" -c "$dir/b.ini" -m "$module") ;;
  esac
  old=$host_pid
  "${new[@]}" -j 2 -x "$dir/control.sock" >"$dir/host$n.stdout" 2>"$dir/host$n.stderr" &
  host_pid=$!
  pids+=("$host_pid")
  for _ in $(seq 100); do
    kill -0 "$old" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$old" 2>/dev/null && fail "upgrade $n: the old host did not stop within 10 s"
  status=0
  wait "$old" || status=$?
  [ "$status" -eq 0 ] || fail "upgrade $n: the old host exited $status"
  kill -0 "$host_pid" 2>/dev/null || fail "upgrade $n: the new host exited: $(cat "$dir/host$n.stderr")"
done

result=0
for run in per-request long; do
  pid=$per_request
  [ "$run" = long ] && pid=$long
  wait "$pid" || result=1
  json=$(cat "$dir/$run.json")
  field() { sed -n "s/.*\"$1\": \([0-9.]*\).*/\1/p" <<<"$json"; }
  echo "$run: answered $(field answered), connections refused $(field connection_errors)," \
    "requests lost $(field lost), mismatched $(field mismatched), reconnects $(field reconnects)"
  [ "$(field connection_errors)" = 0 ] && [ "$(field lost)" = 0 ] && [ "$(field mismatched)" = 0 ] ||
    { result=1; cat "$dir/$run.err" >&2; }
done
stop_host 150 "$dir/host.log" || fail "$stop_fault"
stops=$(grep -c "plvk-host: stopped; live blocks: 0; open region conversations: 0" "$dir/host.log")
echo "upgrades: $upgrades in $seconds s; clean stops: $stops of $((upgrades + 1))"
[ "$stops" -eq $((upgrades + 1)) ] || result=1
[ "$result" -eq 0 ] && echo "ok: no connection refused, no request lost" || echo "FAIL"
exit "$result"
