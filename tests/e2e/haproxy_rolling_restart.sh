#!/usr/bin/env bash
# A rolling restart behind HAProxy, with examples/haproxy as it stands: Debian's
# haproxy in TCP mode (send-proxy-v2, GET /ready checks) in front of two
# plvk-host instances, each relaying to the same two plvk-kv-region programs.
# plvk-load --region kv --reconnect runs through HAProxy while
#  - host 1 gets SIGTERM: it drains for drain-seconds, stops gracefully and
#    is started again on the same ports;
#  - region 2 is killed and started again on its port.
# Pass: no mismatched value, nothing lost, no connection error; every
# conversation the hosts closed, closed cleanly; and the hosts' logs name the
# clients' own addresses (HAProxy connects from 127.0.0.2, plvk-load from
# 127.0.0.1). Exit 77 (skipped) without haproxy or ss.
#   haproxy_rolling_restart.sh SOURCE_DIR HOST MODULE KV_REGION LOAD CTL
set -u

source_dir=$1 host=$2 module=$3 kv_region=$4 load=$5 ctl=$6
haproxy=/usr/sbin/haproxy
[ -x "$haproxy" ] || haproxy=$(command -v haproxy || true)
if [ -z "$haproxy" ]; then
    echo "skipped: haproxy is not installed (apt-get install haproxy)"
    exit 77
fi
# Free and listening ports are read from ss.
if ! command -v ss >/dev/null; then
    echo "skipped: ss is not installed (apt-get install iproute2)"
    exit 77
fi

. "$source_dir/bench/host_control.sh"
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for file in "$work"/*.log "$work"/*.stderr; do
        [ -s "$file" ] && { echo "--- $file"; tail -n 30 "$file"; } >&2
    done
    exit 1
}

# Ports below Linux's ephemeral range (32768 up), free now; each taken once.
declare -A taken
free_port() {
    local port
    for _ in $(seq 100); do
        port=$((20000 + RANDOM % 12000))
        [ -n "${taken[$port]:-}" ] && continue
        [ -z "$(ss -Htan "sport = :$port")" ] && break
    done
    taken[$port]=1
    echo "$port"
}

wait_listening() {
    for _ in $(seq 100); do
        [ -n "$(ss -Htln "sport = :$1")" ] && return 0
        sleep 0.05
    done
    return 1
}

front=$(free_port)
kv_port=([1]=$(free_port) [2]=$(free_port))
proxy_port=([1]=$(free_port) [2]=$(free_port))
metrics_port=([1]=$(free_port) [2]=$(free_port))
plain_port=([1]=$(free_port) [2]=$(free_port))

declare -A kv_pid host_pid
start_kv() {
    "$kv_region" "tcp:127.0.0.1:${kv_port[$1]}" >"$work/kv$1.stdout" 2>>"$work/kv$1.stderr" &
    kv_pid[$1]=$!
    pids+=("${kv_pid[$1]}")
    wait_listening "${kv_port[$1]}" || fail "region $1 did not start"
}

# The example's host file, on this run's ports and files.
host_config() {
    sed -e "s#127.0.0.1:846$1#127.0.0.1:${plain_port[$1]}#" \
        -e "s#127.0.0.1:847$1#127.0.0.1:${proxy_port[$1]}#" \
        -e "s#127.0.0.1:947$1#127.0.0.1:${metrics_port[$1]}#" \
        -e "s#/tmp/plvk-host$1.sock#$work/host$1.sock#" \
        -e "s#tcp:127.0.0.1:9481#tcp:127.0.0.1:${kv_port[1]}#" \
        -e "s#tcp:127.0.0.1:9482#tcp:127.0.0.1:${kv_port[2]}#" \
        -e "s#^\[Host\]#[Host]\nlog = $work/host$1.log\ngrace-seconds = 5#" \
        "$source_dir/examples/haproxy/host$1.ini"
}

start_instance() {
    host_config "$1" >"$work/host$1.ini"
    "$host" --config "$work/host$1.ini" --module "$module" --threads 2 \
        >"$work/host$1.stdout" 2>>"$work/host$1.stderr" &
    host_pid[$1]=$!
    pids+=("${host_pid[$1]}")
    wait_listening "${proxy_port[$1]}" || fail "host $1 did not start"
    wait_listening "${metrics_port[$1]}" || fail "host $1's metrics did not start"
}

start_kv 1
start_kv 2
start_instance 1
start_instance 2

# The example's HAProxy file, on this run's ports; HAProxy connects to the
# hosts from 127.0.0.2, so that a log naming 127.0.0.2 names HAProxy.
sed -e "s#bind 127.0.0.1:8400#bind 127.0.0.1:$front#" \
    -e "s#127.0.0.1:8471 check port 9471#127.0.0.1:${proxy_port[1]} check port ${metrics_port[1]}#" \
    -e "s#127.0.0.1:8472 check port 9472#127.0.0.1:${proxy_port[2]} check port ${metrics_port[2]}#" \
    -e "s#send-proxy-v2#send-proxy-v2 source 127.0.0.2#" \
    "$source_dir/examples/haproxy/haproxy.cfg" >"$work/haproxy.cfg"
"$haproxy" -c -q -f "$work/haproxy.cfg" || fail "haproxy -c refused $(cat "$work/haproxy.cfg")"
"$haproxy" -db -f "$work/haproxy.cfg" >"$work/haproxy.stdout" 2>"$work/haproxy.stderr" &
pids+=($!)
wait_listening "$front" || fail "HAProxy did not start"
# Both hosts up (rise 2 at 500 ms).
sleep 1.5

"$load" --target "127.0.0.1:$front" --region kv --connections 16 --threads 2 --seconds 12 \
    --reconnect --json >"$work/load.json" 2>"$work/load.stderr" &
load_pid=$!
pids+=("$load_pid")

sleep 2
echo "host 1: SIGTERM (drain-seconds 2, then the graceful stop)"
end_within 150 "${host_pid[1]}" || fail "host 1 did not stop within 15 s"
[ "$end_status" -eq 0 ] || fail "host 1 exited with status $end_status"
grep -q "plvk-host: stopped; live blocks: 0; open region conversations: 0" "$work/host1.log" ||
    fail "host 1 did not stop cleanly"
start_instance 1
echo "host 1: started again"

sleep 1
echo "region 2: killed, then started again"
kill -KILL "${kv_pid[2]}"
wait "${kv_pid[2]}" 2>/dev/null
sleep 1
start_kv 2

wait "$load_pid"
load_status=$?
result=$(cat "$work/load.json")
echo "plvk-load: $result"
[ "$load_status" -eq 0 ] || fail "plvk-load failed ($load_status): $(cat "$work/load.stderr")"
for field in mismatched lost connection_errors; do
    value=$(sed -n "s/.*\"$field\": \([0-9]*\).*/\1/p" <<<"$result")
    [ "$value" = 0 ] || fail "plvk-load: $field $value"
done
answered=$(sed -n 's/.*"answered": \([0-9]*\).*/\1/p' <<<"$result")
[ "${answered:-0}" -gt 1000 ] || fail "plvk-load: only ${answered:-0} answered"

# Both hosts served, and their logs name plvk-load's own addresses.
for n in 1 2; do
    log=$work/host$n.log
    grep -q '\[[0-9]*:127\.0\.0\.1:[0-9]*:127\.0\.0\.2:' "$log" &&
        fail "host $n names HAProxy's address as a client: $(grep -m1 ':127\.0\.0\.2:' "$log")"
    grep -q "bad PROXY header\|refused: not in \[Host\] proxy-from" "$log" &&
        fail "host $n refused HAProxy: $(grep -m1 'bad PROXY\|proxy-from' "$log")"
done
grep -q '\[[0-9]*:127\.0\.0\.1:[0-9]*:127\.0\.0\.1:[0-9]*\] ' "$work/host1.log" ||
    fail "host 1's log names no client of its own conversations"
echo "ok: rolling restart and region restart behind HAProxy lost nothing"
