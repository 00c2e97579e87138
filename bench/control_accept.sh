#!/usr/bin/env bash
# Accept latency of new conversations while the control socket answers
# "show conversations" for N idle ones.
#   control_accept.sh BUILD_DIR N [SECONDS]
# BUILD_DIR holds plvk-host, plvk-ctl, plvk-load and the module (a release
# build). Each probe connects, sends one echo request and times the reply;
# it runs first with the control socket quiet, then while a client asks
# "show conversations" again and again. Above about 28,000 conversations the
# idle ones spread over several loopback addresses, as one source and
# destination pair has no more ports. Needs an open-file limit above N
# (run as root, or raise fs.nr_open and ulimit -n first). The probe has a
# listener of its own: a connect from a crowded port range is slow in the
# kernel, not in the host.
set -u

if [ $# -lt 2 ]; then
  echo "usage: control_accept.sh BUILD_DIR N [SECONDS]" >&2
  exit 2
fi
build=$1 count=$2 seconds=${3:-10}
host=$build/plvk-host/plvk-host
[ -x "$host" ] || host=$build/plvk-host
ctl=$build/tools/plvk-ctl load=$build/tools/plvk-load
module=$build/connector/libtonq-plvk.so
if ! ulimit -n $((count + 500)) 2>/dev/null; then
  echo "control_accept.sh: $count conversations need an open-file limit of $((count + 500));" \
    "the hard limit is $(ulimit -Hn)" >&2
  exit 1
fi

. "$(dirname "$0")/common.sh"
make_scratch control-accept
load_pids=()
exit_kills+=(load_pids)
{
  host_ini 0
  printf '[Control]\nsocket = %s\n' "$dir/control.sock"
} >"$dir/host.ini"

addresses=$(((count + 24999) / 25000 + 1))
listen=()
for a in $(seq "$addresses"); do listen+=(--listen "127.0.0.$a:0"); done
if ! start_host 100 "$host" --config "$dir/host.ini" "${listen[@]}" --threads 4 \
    --module "$module"; then
  echo "control_accept.sh: plvk-host did not start:" >&2
  cat "$dir/host.stderr" "$dir/host.log" >&2 2>/dev/null
  exit 1
fi
until [ "$(grep -c '^plvk-host: listening on ' "$dir/host.stdout")" -ge "$addresses" ]; do
  sleep 0.1
done
mapfile -t targets < <(sed -n 's/^plvk-host: listening on //p' "$dir/host.stdout")

conversations() {
  "$ctl" -s "$dir/control.sock" show info | sed -n 's/^conversations: //p'
}

# plvk-load holds at most 10,000 idle connections; several share the count.
left=$count part=0
while [ "$left" -gt 0 ]; do
  take=$((left < 10000 ? left : 10000))
  "$load" --target "${targets[1 + part % (${#targets[@]} - 1)]}" --idle "$take" --seconds 600 \
    >"$dir/load$part.out" 2>&1 &
  load_pids+=($!)
  left=$((left - take)) part=$((part + 1))
  until [ "$(conversations)" -ge $((count - left)) ] 2>/dev/null; do sleep 0.2; done
done
echo "conversations open: $(conversations)"

probe() {
  python3 - "${targets[0]}" "$seconds" <<'PY'
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
until = time.monotonic() + float(sys.argv[2])
request = b"POST /echo WPX/1.0\r\nContent-Length: 1\r\n\r\nx"
samples = []
while time.monotonic() < until:
    start = time.monotonic()
    with socket.create_connection((host, int(port))) as s:
        s.sendall(request)
        reply = b""
        while not reply.endswith(b"\r\n\r\nx"):
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("probe: the host closed the connection")
            reply += chunk
    samples.append((time.monotonic() - start) * 1000)
    time.sleep(0.01)
samples.sort()
at = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))]
print(f"{len(samples)} probes: p50 {at(0.5):.2f} ms  p99 {at(0.99):.2f} ms  max {samples[-1]:.2f} ms")
PY
}

echo -n "control socket quiet:          "
probe
(
  while :; do "$ctl" -s "$dir/control.sock" -t 60 show conversations | wc -l >>"$dir/answers"; done
) &
asker=$!
echo -n "show conversations in a loop:  "
probe
kill "$asker" 2>/dev/null
wait "$asker" 2>/dev/null
sort -n "$dir/answers" | uniq -c | sort -rn | head -3 | awk '{printf "  %d answers of %d lines\n", $1, $2}'
for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null; done
stop_host 600 "$dir/host.log" || { echo "control_accept.sh: $stop_fault" >&2; exit 1; }
