# shellcheck shell=bash
# A network of this machine's own, for showing what plvk-host does when the
# links between machines misbehave. Sourced by the scenarios (bench/netfaults.sh
# and the CI test); needs root, iproute2 and, for delay and loss, vde2; nftables
# for partitions.
#
# Every node is a network namespace joined to one bridge, which lives in a
# namespace of its own. Addresses come from 198.18.0.0/24 only (the
# benchmarking range), and no namespace has a route beyond it, so nothing sent
# can leave the rig. A node's link is a veth pair, or, for a link that may be
# delayed or lose packets, two tap devices (one in the node, one on the bridge)
# each behind a vde_switch, joined by a wirefilter.
#
#   rig_init                      temporary folder, clean-up trap; call first
#   rig_node NAME ADDRESS [vde]   a namespace with its link to the bridge
#   rig_filter NAME ARGS...       restart NAME's wirefilter with ARGS
#                                 (-d MS+JITTER, -l LOSS%; none: a clean link)
#   rig_partition NAME PEER HOW   drop (or reject) PEER's packets at NAME:
#                                 HOW is in, out or both; drop or reject after
#   rig_heal NAME                 remove NAME's partitions
#   rig_start NAME TAG CMD...     run CMD in NAME's namespace in the background
#   rig_stop TAG [SIGNAL]         signal TAG (TERM) and wait for it
#   rig_exec NAME CMD...          run CMD in NAME's namespace, in the foreground
#   rig_down                      every process, namespace and file gone
# Logs of started commands are in $RIG_DIR/TAG.log.

RIG_PREFIX="plvk-rig-$$"
RIG_DIR=""
RIG_NODES=()
declare -A RIG_PIDS=()
declare -A RIG_ADDRESSES=()
declare -A RIG_VDE=()

rig_log() { echo "rig: $*" >&2; }

# Why this machine can't run the rig, or nothing.
rig_unsupported() {
    [[ $(id -u) -eq 0 ]] || { echo "needs root for network namespaces"; return; }
    command -v ip >/dev/null || { echo "needs ip (iproute2)"; return; }
    local probe="$RIG_PREFIX-probe"
    if ! ip netns add "$probe" 2>/dev/null; then
        echo "ip netns add is not permitted here"
        return
    fi
    local made=yes
    ip -n "$probe" link add name probe0 type veth peer name probe1 2>/dev/null || made=""
    ip netns del "$probe" 2>/dev/null
    [[ -n $made ]] || echo "veth pairs can't be made here"
}

rig_init() {
    RIG_DIR=$(mktemp -d /tmp/plvk-rig.XXXXXX)
    trap rig_down EXIT
    trap 'exit 130' INT TERM
    ip netns add "$RIG_PREFIX-br"
    ip -n "$RIG_PREFIX-br" link set lo up
    ip -n "$RIG_PREFIX-br" link add br0 type bridge
    ip -n "$RIG_PREFIX-br" link set br0 up
}

rig_ns() { echo "$RIG_PREFIX-$1"; }

rig_node() {
    local name=$1 address=$2 kind=${3:-veth}
    local ns
    ns=$(rig_ns "$name")
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    # A conversation a request (and a backend connection a conversation)
    # leaves a port in TIME_WAIT each: let new connects reuse them.
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="1024 65535"
    RIG_NODES+=("$name")
    RIG_ADDRESSES[$name]=$address
    if [[ $kind == vde ]]; then
        command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
            { rig_log "needs vde_switch and wirefilter (vde2)"; return 1; }
        # The switches make their taps in the namespace they run in.
        ip netns exec "$ns" vde_switch -t eth0 -s "$RIG_DIR/$name.node" -d \
            -p "$RIG_DIR/$name.node.pid" </dev/null >/dev/null 2>&1
        ip netns exec "$RIG_PREFIX-br" vde_switch -t "t-$name" -s "$RIG_DIR/$name.bridge" -d \
            -p "$RIG_DIR/$name.bridge.pid" </dev/null >/dev/null 2>&1
        rig_wait_for "$RIG_DIR/$name.node/ctl" "$RIG_DIR/$name.bridge/ctl"
        ip -n "$RIG_PREFIX-br" link set "t-$name" master br0 up
        RIG_VDE[$name]=1
        rig_filter "$name"
    else
        ip -n "$ns" link add name eth0 type veth peer name "v-$name" netns "$RIG_PREFIX-br"
        ip -n "$RIG_PREFIX-br" link set "v-$name" master br0 up
    fi
    ip -n "$ns" addr add "$address/24" dev eth0
    ip -n "$ns" link set eth0 up
    # No route beyond the rig's own /24, whatever the link.
    if ip -n "$ns" route show | grep -qv '^198\.18\.0\.0/24 '; then
        rig_log "$name has a route beyond the rig: $(ip -n "$ns" route show)"
        return 1
    fi
}

rig_wait_for() {
    local path
    for path in "$@"; do
        for _ in $(seq 100); do [[ -e $path ]] && break; sleep 0.05; done
        [[ -e $path ]] || { rig_log "$path did not appear"; return 1; }
    done
}

rig_filter() {
    local name=$1
    shift
    [[ -n ${RIG_VDE[$name]:-} ]] || { rig_log "$name has no vde link"; return 1; }
    if [[ -s $RIG_DIR/$name.filter.pid ]]; then
        kill "$(cat "$RIG_DIR/$name.filter.pid")" 2>/dev/null || true
        sleep 0.1
    fi
    wirefilter -v "$RIG_DIR/$name.node:$RIG_DIR/$name.bridge" "$@" \
        --daemon --pidfile "$RIG_DIR/$name.filter.pid" </dev/null >/dev/null 2>&1
    rig_wait_for "$RIG_DIR/$name.filter.pid"
}

rig_partition() {
    local name=$1 peer=$2 how=$3 verdict=${4:-drop}
    local ns address
    ns=$(rig_ns "$name")
    address=${RIG_ADDRESSES[$peer]}
    command -v nft >/dev/null || { rig_log "needs nft (nftables)"; return 1; }
    ip netns exec "$ns" nft add table inet rig
    ip netns exec "$ns" nft add chain inet rig input '{ type filter hook input priority 0; }'
    ip netns exec "$ns" nft add chain inet rig output '{ type filter hook output priority 0; }'
    # A rejected TCP packet is answered with a reset, any other with ICMP.
    local tcp=$verdict
    [[ $verdict == reject ]] && tcp="reject with tcp reset"
    local chain match
    for chain in input output; do
        [[ $chain == input && $how == out ]] && continue
        [[ $chain == output && $how == in ]] && continue
        match="ip saddr $address"
        [[ $chain == output ]] && match="ip daddr $address"
        # shellcheck disable=SC2086
        ip netns exec "$ns" nft add rule inet rig $chain $match meta l4proto tcp $tcp
        # shellcheck disable=SC2086
        ip netns exec "$ns" nft add rule inet rig $chain $match $verdict
    done
}

rig_heal() {
    ip netns exec "$(rig_ns "$1")" nft delete table inet rig 2>/dev/null || true
}

rig_start() {
    local name=$1 tag=$2
    shift 2
    ip netns exec "$(rig_ns "$name")" "$@" >"$RIG_DIR/$tag.log" 2>&1 </dev/null &
    RIG_PIDS[$tag]=$!
}

rig_exec() {
    local name=$1
    shift
    ip netns exec "$(rig_ns "$name")" "$@"
}

# Waits for TAG's log to hold a line matching PATTERN (10 s at most).
rig_wait_log() {
    local tag=$1 pattern=$2
    for _ in $(seq 200); do
        grep -q -- "$pattern" "$RIG_DIR/$tag.log" 2>/dev/null && return 0
        kill -0 "${RIG_PIDS[$tag]}" 2>/dev/null || break
        sleep 0.05
    done
    rig_log "$tag: no \"$pattern\" in its log:"
    tail -n 20 "$RIG_DIR/$tag.log" >&2
    return 1
}

rig_stop() {
    local tag=$1 signal=${2:-TERM}
    local pid=${RIG_PIDS[$tag]:-}
    [[ -n $pid ]] || return 0
    kill "-$signal" "$pid" 2>/dev/null || true
    local status=0
    wait "$pid" 2>/dev/null || status=$?
    unset "RIG_PIDS[$tag]"
    return "$status"
}

rig_down() {
    local status=$?
    trap - EXIT
    local tag pid
    for tag in "${!RIG_PIDS[@]}"; do kill -KILL "${RIG_PIDS[$tag]}" 2>/dev/null || true; done
    for tag in "${!RIG_PIDS[@]}"; do wait "${RIG_PIDS[$tag]}" 2>/dev/null || true; done
    local daemons=()
    if [[ -n $RIG_DIR ]]; then
        for pid in "$RIG_DIR"/*.pid; do
            [[ -s $pid ]] && daemons+=("$(cat "$pid")")
        done
    fi
    if [[ ${#daemons[@]} -gt 0 ]]; then
        kill "${daemons[@]}" 2>/dev/null || true
        for _ in $(seq 40); do
            local alive=""
            for pid in "${daemons[@]}"; do kill -0 "$pid" 2>/dev/null && alive=yes; done
            [[ -n $alive ]] || break
            sleep 0.05
        done
    fi
    local ns
    # Whatever still runs in a namespace of the rig goes with it.
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$RIG_PREFIX-"); do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    if [[ -n $RIG_DIR && -z ${RIG_KEEP:-} ]]; then
        rm -rf "$RIG_DIR"
    elif [[ -n $RIG_DIR ]]; then
        rig_log "logs kept in $RIG_DIR"
    fi
    exit "$status"
}
