#!/usr/bin/env bash
# What plvk-host does when the network between it, its regions and the
# balancer misbehaves, on a network of this machine's own (tests/netns/rig.sh):
# a client, HAProxy, two hosts and three kv regions, each in a namespace, with
# addresses from 198.18.0.0/24 only. The region links can be delayed and lose
# packets (vde2's wirefilter); any link can be partitioned (nftables).
#
#   bench/netfaults.sh [--short] [BUILD_DIR] [SCENARIO...]
#
# Scenarios (all by default):
#   latency     region links at 20 ms +- 5 ms each way, 1,000 conversations in
#               flight: through host1 against straight to the region
#   loss        2% loss on the region links
#   before      a region partitioned before the conversations' first request
#   mid         a region partitioned in mid-exchange
#   host        host1 partitioned from HAProxy
#   regions     host1 loses every region, then gets them back
# Each prints one line of figures: answered, failed with a logged result, lost
# (must be 0), sent twice to a region (must be 0), p99 and the time to recover.
# A scenario that breaks a must-be-0 fails the run. --short shortens the load
# (the CI test). Exit 77 (skipped) where the machine can't make namespaces or
# lacks a tool the scenario needs. Environment: NETFAULTS_SECONDS (20, or 12
# with --short), RIG_KEEP=1 keeps the logs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=../tests/netns/rig.sh
source tests/netns/rig.sh

short=""
if [[ ${1:-} == --short ]]; then
    short=yes
    shift
fi
build=build/release
if [[ $# -gt 0 && -d $1 ]]; then
    build=$1
    shift
fi
build=$(cd "$build" && pwd)
scenarios=("$@")
[[ ${#scenarios[@]} -gt 0 ]] || scenarios=(latency loss before mid host regions)
seconds=${NETFAULTS_SECONDS:-$([[ -n $short ]] && echo 12 || echo 20)}

host_bin=$build/plvk-host/plvk-host
module=$build/connector/libtonq-plvk.so
region_bin=$build/examples/plvk-kv-region
load_bin=$build/tools/plvk-load
ctl_bin=$build/tools/plvk-ctl
for binary in "$host_bin" "$module" "$region_bin" "$load_bin" "$ctl_bin"; do
    [[ -e $binary ]] || { echo "netfaults: $binary is not built" >&2; exit 1; }
done

why=$(rig_unsupported)
if [[ -n $why ]]; then
    echo "netfaults: skipped: $why"
    exit 77
fi
needs() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "netfaults: skipped: needs $tool"; exit 77; }
    done
}
needs nft
for scenario in "${scenarios[@]}"; do
    case $scenario in
    latency | loss) needs vde_switch wirefilter ;;
    host) needs haproxy ;;
    before | mid | regions) ;;
    *) echo "netfaults: unknown scenario $scenario" >&2; exit 2 ;;
    esac
done
# A thousand conversations hold two descriptors each in the host.
ulimit -n "$(ulimit -Hn)"

declare -A ADDRESS=([client]=198.18.0.10 [haproxy]=198.18.0.20 [host1]=198.18.0.31
    [host2]=198.18.0.32 [region1]=198.18.0.41 [region2]=198.18.0.42 [region3]=198.18.0.43)
RegionPort=9500
failures=0

fail() {
    echo "netfaults: $scenario: $*" >&2
    failures=$((failures + 1))
}

# A host relaying to the regions named, on its own node.
start_host() {
    local name=$1
    shift
    local backends="" region
    for region in "$@"; do backends+=" tcp:${ADDRESS[$region]}:$RegionPort"; done
    cat >"$RIG_DIR/$name.ini" <<EOF
[Host]
listen = ${ADDRESS[$name]}:8470
proxy-listen = ${ADDRESS[$name]}:8471
proxy-from = ${ADDRESS[haproxy]}
drain-seconds = 1
grace-seconds = 5

[Control]
socket = $RIG_DIR/$name.sock
metrics-listen = ${ADDRESS[$name]}:9470
metrics-allow = 198.18.0.0/24

[Region]
backend =$backends
connect-timeout = 2
reply-timeout = 5
max-fails = 1
fail-timeout = 3
check = connect
check-interval = 500ms
check-timeout = 300ms
rise = 2
fall = 2
EOF
    rig_start "$name" "$name" "$host_bin" -c "$RIG_DIR/$name.ini" -m "$module" -j 4
    rig_wait_log "$name" "listening on ${ADDRESS[$name]}:8470"
}

start_haproxy() {
    cat >"$RIG_DIR/haproxy.cfg" <<EOF
global
    maxconn 8192
defaults
    mode tcp
    timeout connect 2s
    timeout client 1h
    timeout server 1h
    retries 3
    option redispatch
frontend wpx
    bind ${ADDRESS[haproxy]}:8400
    default_backend hosts
backend hosts
    balance leastconn
    option httpchk
    http-check send meth GET uri /ready
    http-check expect status 200
    # A host that fails its check takes its client connections with it, so
    # that the clients come back through the other one.
    default-server inter 500ms fall 2 rise 2 send-proxy-v2 on-marked-down shutdown-sessions
    server host1 ${ADDRESS[host1]}:8471 check port 9470
    server host2 ${ADDRESS[host2]}:8471 check port 9470
EOF
    rig_start haproxy haproxy haproxy -db -f "$RIG_DIR/haproxy.cfg"
    sleep 1
}

# A new rig for each scenario, so that none inherits another's state.
rig_up() {
    local kind=$1
    RIG_PREFIX="plvk-rig-$$-$scenario"
    rig_init
    rig_node client "${ADDRESS[client]}"
    rig_node haproxy "${ADDRESS[haproxy]}"
    rig_node host1 "${ADDRESS[host1]}"
    rig_node host2 "${ADDRESS[host2]}"
    local region
    for region in region1 region2 region3; do rig_node "$region" "${ADDRESS[$region]}" "$kind"; done
    start_regions
}

start_regions() {
    local region
    for region in region1 region2 region3; do
        rig_start "$region" "$region" "$region_bin" "tcp:${ADDRESS[$region]}:$RegionPort"
        rig_wait_log "$region" "listening on"
    done
}

# The requests every region has served, summed from their stop lines.
stop_regions() {
    local region total=0 served
    for region in region1 region2 region3; do
        rig_stop "$region" || true
        served=$(sed -n 's/.*stopped; \([0-9]*\) requests.*/\1/p' "$RIG_DIR/$region.log")
        total=$((total + ${served:-0}))
    done
    echo "$total"
}

metric() {
    local name=$1 sample=$2
    "$ctl_bin" -s "$RIG_DIR/$name.sock" show metrics 2>/dev/null |
        awk -v s="$sample" '$1 == s { v += $2 } END { printf "%d\n", v }'
}

# Requests a host handed to the connector, and those it closed with a result.
host_requests() { metric "$1" plvk_requests_total; }
host_failed() { grep -c "request not handled" "$RIG_DIR/$1.log" || true; }

json() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2], {}, d))' "$@"; }

load() {
    local tag=$1 target=$2
    shift 2
    rig_start client "$tag" "$load_bin" --target "$target" --region kv --json "$@"
}

wait_load() {
    local tag=$1
    rig_stop "$tag" 0 2>/dev/null || true
    # The load's JSON is the last line of its log.
    tail -n 1 "$RIG_DIR/$tag.log" >"$RIG_DIR/$tag.json"
    json "$RIG_DIR/$tag.json" 'sent' >/dev/null 2>&1 || {
        fail "$tag did not report: $(tail -n 3 "$RIG_DIR/$tag.log")"
        echo '{"sent":0,"answered":0,"mismatched":0,"lost":0,"resent":0,"requests_per_second":0,"latency_us":{"p99":0}}' >"$RIG_DIR/$tag.json"
    }
}

wait_pid() { while kill -0 "${RIG_PIDS[$1]}" 2>/dev/null; do sleep 0.2; done; wait_load "$1"; }

# Seconds from now until COMMAND succeeds (polled every 0.1 s, 60 s at most).
seconds_until() {
    local start
    start=$(date +%s.%N)
    for _ in $(seq 600); do
        if "$@"; then
            awk -v now="$(date +%s.%N)" -v start="$start" 'BEGIN { printf "%.1f\n", now - start }'
            return
        fi
        sleep 0.1
    done
    echo "never"
}

backend_up() {
    "$ctl_bin" -s "$RIG_DIR/$1.sock" show backends 2>/dev/null |
        grep -q "backend=tcp:$2:$RegionPort state=up"
}
backend_down() {
    "$ctl_bin" -s "$RIG_DIR/$1.sock" show backends 2>/dev/null |
        grep -q "backend=tcp:$2:$RegionPort state=down"
}
# A region that holds a connection from a host now: one in rotation.
region_connected() {
    rig_exec "$1" ss -Htn state established "( sport = :$RegionPort )" 2>/dev/null | grep -q .
}

# One line of figures, and the must-be-0 checks.
report() {
    local tag=$1 recover=${2:--}
    local answered lost mismatched resent p99 rate requests served twice failed
    answered=$(json "$RIG_DIR/$tag.json" 'answered')
    lost=$(json "$RIG_DIR/$tag.json" 'lost')
    mismatched=$(json "$RIG_DIR/$tag.json" 'mismatched')
    resent=$(json "$RIG_DIR/$tag.json" 'resent')
    p99=$(json "$RIG_DIR/$tag.json" 'round(latency_us["p99"] / 1000, 1)')
    rate=$(json "$RIG_DIR/$tag.json" 'round(requests_per_second)')
    requests=0
    failed=0
    for host in host1 host2; do
        [[ -n ${RIG_PIDS[$host]:-} ]] || continue
        requests=$((requests + $(host_requests "$host")))
        failed=$((failed + $(host_failed "$host")))
    done
    served=$(stop_regions)
    twice=$((served > requests ? served - requests : 0))
    printf '%-8s %-9s answered %8d  failed-with-result %5d  resent %5d  lost %d  mismatched %d  sent-twice %d  req/s %7d  p99 %7s ms  recover %s s\n' \
        "$scenario" "$tag" "$answered" "$failed" "$resent" "$lost" "$mismatched" "$twice" "$rate" "$p99" "$recover"
    [[ $lost -eq 0 ]] || fail "$lost requests lost"
    [[ $mismatched -eq 0 ]] || fail "$mismatched replies mismatched"
    [[ $twice -eq 0 ]] || fail "the regions served $served requests, the hosts handed on only $requests"
}

ping_rtt() {
    rig_exec host1 ping -q -c 20 -i 0.05 "${ADDRESS[region1]}" 2>/dev/null |
        sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'
}

scenario_latency() {
    rig_up vde
    local region
    for region in region1 region2 region3; do rig_filter "$region" -d 20+5; done
    start_host host1 region1 region2 region3
    local idle_rtt
    idle_rtt=$(ping_rtt)
    # Straight: a third of the conversations to each region, over the same links.
    for region in region1 region2 region3; do
        load "straight-$region" "${ADDRESS[$region]}:$RegionPort" --connections 333 --seconds "$seconds" --sizes 64
    done
    sleep 1
    local busy_rtt
    busy_rtt=$(ping_rtt)
    local rate=0 p99=0 lost=0
    for region in region1 region2 region3; do
        wait_pid "straight-$region"
        rate=$((rate + $(json "$RIG_DIR/straight-$region.json" 'round(requests_per_second)')))
        p99=$(json "$RIG_DIR/straight-$region.json" "max($p99, latency_us['p99'] / 1000)")
        lost=$((lost + $(json "$RIG_DIR/straight-$region.json" 'lost + mismatched')))
    done
    [[ $lost -eq 0 ]] || fail "$lost lost or mismatched going straight"
    # Fresh regions for the relay, so that their counts are the relay's alone.
    stop_regions >/dev/null
    start_regions
    printf '%-8s %-9s conversations 999  req/s %7d  p99 %7.1f ms  ping host->region %s ms idle, %s ms under load\n' \
        latency straight "$rate" "$p99" "$idle_rtt" "$busy_rtt"
    load relay "${ADDRESS[host1]}:8470" --connections 1000 --seconds "$seconds" --sizes 64
    sleep 1
    busy_rtt=$(ping_rtt)
    wait_pid relay
    echo "latency  relay     ping host->region under the relay's load: $busy_rtt ms; conversations / round trip = $(awk -v rtt="$busy_rtt" 'BEGIN { printf "%.0f", 1000 / (rtt / 1000) }') req/s"
    report relay
}

scenario_loss() {
    rig_up vde
    local region
    for region in region1 region2 region3; do rig_filter "$region" -l 2; done
    start_host host1 region1 region2 region3
    load loss "${ADDRESS[host1]}:8470" --connections 100 --seconds "$seconds" --sizes 0,64,1024 --reconnect
    wait_pid loss
    report loss
}

scenario_before() {
    rig_up veth
    start_host host1 region1 region2 region3
    # Nothing of host1's reaches region1: its connects time out.
    rig_partition region1 host1 in drop
    # A conversation for every request (a kv store lasts one conversation, so
    # the replies are framed and counted rather than checked).
    rig_start client before "$load_bin" --target "${ADDRESS[host1]}:8470" --region any --json \
        --connections 16 --seconds "$seconds" --sizes 64 --connection-per-request
    local down
    down=$(seconds_until backend_down host1 "${ADDRESS[region1]}")
    [[ $down != never ]] || fail "region1 is not marked down while partitioned"
    sleep $((seconds / 2))
    rig_heal region1
    local recover
    recover=$(seconds_until region_connected region1)
    [[ $recover != never ]] || fail "region1 is not back in rotation after the partition healed"
    wait_pid before
    echo "before   region1   marked down $down s after the partition; back in rotation $recover s after it healed"
    report before "$recover"
}

scenario_mid() {
    rig_up veth
    start_host host1 region1 region2 region3
    load mid "${ADDRESS[host1]}:8470" --connections 30 --seconds "$seconds" --sizes 64 --reconnect
    sleep 2
    # Both ways: the requests in flight to region1 get no reply.
    rig_partition region1 host1 both drop
    local before after
    before=$(host_requests host1)
    sleep 3
    after=$(host_requests host1)
    [[ $after -gt $before ]] || fail "the other conversations stopped while region1 was cut off"
    # Past the reply timeout (5 s), so that the waiting conversations end.
    sleep 4
    rig_heal region1
    local recover
    recover=$(seconds_until backend_up host1 "${ADDRESS[region1]}")
    wait_pid mid
    grep -q "result 18" "$RIG_DIR/host1.log" || fail "no conversation ended with its reply timeout (result 18)"
    report mid "$recover"
}

scenario_host() {
    rig_up veth
    start_host host1 region1 region2 region3
    start_host host2 region1 region2 region3
    start_haproxy
    load host "${ADDRESS[haproxy]}:8400" --connections 40 --seconds "$seconds" --sizes 64 --reconnect
    sleep 2
    rig_partition host1 haproxy both drop
    local moved
    # New clients go to host2 once HAProxy's check of host1 fails.
    moved=$(seconds_until grep -q "host1 is DOWN" "$RIG_DIR/haproxy.log")
    sleep 2
    rig_heal host1
    wait_pid host
    report host "$moved"
}

answered_through() {
    rig_exec client "$load_bin" --target "${ADDRESS[$1]}:8470" --region kv --connections 1 \
        --requests 2 >/dev/null 2>&1
}

scenario_regions() {
    rig_up veth
    start_host host1 region1 region2 region3
    load regions-before "${ADDRESS[host1]}:8470" --connections 30 --seconds 3 --sizes 64
    wait_pid regions-before
    local region
    for region in region1 region2 region3; do rig_partition host1 "$region" out drop; done
    # Clients meanwhile: each request fails with its result, none hangs.
    local probe_status=0
    rig_exec client "$load_bin" --target "${ADDRESS[host1]}:8470" --region kv --connections 4 \
        --requests 2 >"$RIG_DIR/regions-probe.log" 2>&1 || probe_status=$?
    [[ $probe_status -ne 0 ]] || fail "requests were answered with every region cut off"
    [[ $(host_failed host1) -gt 0 ]] || fail "no request failed with a logged result while the regions were cut off"
    rig_heal host1
    local recover
    recover=$(seconds_until answered_through host1)
    [[ $recover != never ]] || fail "host1 answers nothing after its regions came back"
    load regions "${ADDRESS[host1]}:8470" --connections 30 --seconds "$seconds" --sizes 64
    wait_pid regions
    report regions "$recover"
}

for scenario in "${scenarios[@]}"; do
    # Each scenario in a subshell: its trap takes its rig down, whatever fails.
    (
        "scenario_$scenario"
        exit $((failures > 0))
    ) || failures=$((failures + 1))
done
[[ $failures -eq 0 ]] || { echo "netfaults: $failures scenario(s) failed" >&2; exit 1; }
