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
# shellcheck source=haproxy_common.sh
. "$source_dir/tests/e2e/haproxy_common.sh"
. "$source_dir/bench/host_control.sh"
find_haproxy
skip_without ss "apt-get install iproute2"
make_work
take_ports
kv_port=([1]=$(free_port) [2]=$(free_port))

declare -A kv_pid
start_kv() {
    "$kv_region" "tcp:127.0.0.1:${kv_port[$1]}" >"$work/kv$1.stdout" 2>>"$work/kv$1.stderr" &
    kv_pid[$1]=$!
    pids+=("${kv_pid[$1]}")
    wait_listening "${kv_port[$1]}" || fail "region $1 did not start"
}

# The example's host file, on this run's ports, files and regions.
start_instance() {
    host_ini "$1" "host$1.ini" "847$1" "grace-seconds = 5" |
        sed -e "s#tcp:127.0.0.1:9481#tcp:127.0.0.1:${kv_port[1]}#" \
            -e "s#tcp:127.0.0.1:9482#tcp:127.0.0.1:${kv_port[2]}#" >"$work/host$1.ini"
    run_host "$1"
}

start_kv 1
start_kv 2
start_instance 1
start_instance 2
start_haproxy haproxy.cfg 8400 8471 8472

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
hosts_saw_clients
grep -q '\[[0-9]*:127\.0\.0\.1:[0-9]*:127\.0\.0\.1:[0-9]*\] ' "$work/host1.log" ||
    fail "host 1's log names no client of its own conversations"
echo "ok: rolling restart and region restart behind HAProxy lost nothing"
