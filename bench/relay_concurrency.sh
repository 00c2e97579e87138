#!/usr/bin/env bash
# Many relayed conversations at once, each with its request waiting at a
# slow region: every request must be answered, nothing lost, and the host's
# resident memory per waiting conversation is reported.
#   bench/relay_concurrency.sh [BUILD_DIR] [CONVERSATIONS] [DELAY_SECONDS]
#   defaults: build/release, 9900 (each takes two of the host's descriptors,
#   and the hard limit here may be 20000), 3
# The region is a small asyncio program written here: it answers each
# request with its content after DELAY_SECONDS, so that every request is in
# flight at once. plvk-load opens the conversations and sends one request on
# each; the host's figures are read while they all wait.
set -u

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
conversations=${2:-9900}
delay=${3:-3}
host=$build/plvk-host/plvk-host
module=$build/connector/libtonq-plvk.so
load=$build/tools/plvk-load
ctl=$build/tools/plvk-ctl
for file in "$host" "$module" "$load" "$ctl"; do
  [ -e "$file" ] || { echo "relay_concurrency.sh: $file is missing; build first" >&2; exit 2; }
done
needed=$((2 * conversations + 64))
ulimit -n "$needed" 2>/dev/null || {
  echo "relay_concurrency.sh: cannot raise the descriptor limit to $needed (hard limit $(ulimit -Hn))" >&2
  exit 2
}

. "$here/common.sh"
make_scratch concurrency
region_pid= load_pid=
exit_kills+=(load_pid region_pid)

cat >"$dir/region.py" <<'PY'
import asyncio, sys
delay = float(sys.argv[1])

async def serve(reader, writer):
    try:
        while True:
            header = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in header.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            content = await reader.readexactly(length)
            await asyncio.sleep(delay)
            writer.write(b"WPX/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(content) + content)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()

async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=4096)
    print("region: listening on tcp:127.0.0.1:%d" % server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()

asyncio.run(main())
PY
python3 "$dir/region.py" "$delay" >"$dir/region.out" 2>&1 &
region_pid=$!
said_port "$region_pid" "$dir/region.out" '^region: listening on \(.*\)$' 50 ||
  { echo "relay_concurrency.sh: the region did not start" >&2; cat "$dir/region.out" >&2; exit 1; }
backend=$port_said

{
  host_ini 600 "max-conversations = $((conversations + 100))"
  cat <<INI
[Control]
socket = $dir/control.sock
[Region]
backend = $backend
reply-timeout = 600
INI
} >"$dir/host.ini"
start_host 100 "$host" --config "$dir/host.ini" --listen 127.0.0.1:0 --threads 4 \
  --module "$module" || { echo "relay_concurrency.sh: plvk-host did not start" >&2; cat "$dir/host.stderr" >&2; exit 1; }

rss_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$host_pid/status"; }
in_flight() {
  "$ctl" --socket "$dir/control.sock" show info | sed -n 's/^relays-in-flight: //p' |
    awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; print s }'
}

before=$(rss_kib)
"$load" --target "$target" --connections "$conversations" --requests 1 --sizes 64 \
  --region any --json >"$dir/load.json" 2>"$dir/load.stderr" &
load_pid=$!
peak=0 rss=$before
# Read while the region holds every request: the in-flight count peaks.
for _ in $(seq $((delay * 20))); do
  now=$(in_flight)
  if [ "${now:-0}" -gt "$peak" ]; then peak=$now rss=$(rss_kib); fi
  sleep 0.05
done
wait "$load_pid"
load_status=$?
load_pid=
answered=$(python3 -c "import json; d = json.load(open('$dir/load.json')); print(d['answered'], d['lost'], d['mismatched'], d['connection_errors'])" 2>/dev/null)
read -r replies lost mismatched errors <<<"${answered:-0 -1 -1 -1}"
per=$(awk -v a="$rss" -v b="$before" -v n="$peak" 'BEGIN { if (n > 0) printf "%.1f", (a - b) / n; else print "-" }')
stop_host 300 "$dir/host.log" || { echo "relay_concurrency.sh: $stop_fault" >&2; exit 1; }

echo "conversations: $conversations, region delay ${delay}s"
echo "relayed requests in flight at the peak: $peak"
echo "answered: $replies, lost: $lost, mismatched: $mismatched, connection errors: $errors"
echo "host RSS: $before KiB before, $rss KiB at the peak: $per KiB per request in flight"
[ "$load_status" -eq 0 ] && [ "$replies" -eq "$conversations" ] && [ "$lost" -eq 0 ] &&
  [ "$mismatched" -eq 0 ]
