# shellcheck shell=bash
# Sourced by the HAProxy tests here, after they set source_dir, host and
# module: Debian's haproxy found or the test skipped, a scratch folder ($work)
# removed at exit with every process of pids killed, free ports, a wait for a
# listening port, and examples/haproxy's files on this run's ports and files:
# the hosts' (host n serves on ${serve_port[n]}, with its metrics on
# ${metrics_port[n]} and its plain listener on ${plain_port[n]}) and
# HAProxy's (on $front).
# The sourcing script's source_dir, host and module:
# shellcheck disable=SC2154

# skip_without TOOL [HINT]: exits 77 (skipped) when TOOL is not on PATH.
skip_without() {
    command -v "$1" >/dev/null && return 0
    echo "skipped: $1 is not installed${2:+ ($2)}"
    exit 77
}

# find_haproxy: sets haproxy, or skips.
find_haproxy() {
    haproxy=/usr/sbin/haproxy
    [ -x "$haproxy" ] || haproxy=$(command -v haproxy || true)
    if [ -z "$haproxy" ]; then
        echo "skipped: haproxy is not installed (apt-get install haproxy)"
        exit 77
    fi
}

make_work() {
    work=$(mktemp -d)
    pids=()
    trap cleanup EXIT
}

cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}

fail() {
    echo "FAIL: $*" >&2
    for file in "$work"/*.log "$work"/*.stderr; do
        [ -s "$file" ] && { echo "--- $file"; tail -n 30 "$file"; } >&2
    done
    exit 1
}

# Ports below Linux's ephemeral range (32768 up), free now; each taken once.
# Free and listening ports are read from ss.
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

# take_ports: HAProxy's front port and both hosts' ports.
take_ports() {
    front=$(free_port)
    serve_port=([1]=$(free_port) [2]=$(free_port))
    metrics_port=([1]=$(free_port) [2]=$(free_port))
    plain_port=([1]=$(free_port) [2]=$(free_port))
}

# host_ini N EXAMPLE SERVE [LINE...]: examples/haproxy/EXAMPLE for host N,
# whose port SERVE is host N's serve_port, with its control socket and log in
# $work and the LINEs added to its [Host].
host_ini() {
    local n=$1 example=$2 serve=$3 lines
    shift 3
    lines=$(printf '\\n%s' "log = $work/host$n.log" "$@")
    sed -e "s#127.0.0.1:846$n#127.0.0.1:${plain_port[$n]}#" \
        -e "s#127.0.0.1:$serve#127.0.0.1:${serve_port[$n]}#" \
        -e "s#127.0.0.1:947$n#127.0.0.1:${metrics_port[$n]}#" \
        -e "s#/tmp/plvk-host$n\(-tls\)\?\.sock#$work/host$n.sock#" \
        -e "s#^\[Host\]#[Host]$lines#" \
        "$source_dir/examples/haproxy/$example"
}

# run_host N: host N on $work/hostN.ini, its pid in host_pid[N], once it
# listens on its ports.
declare -A host_pid
run_host() {
    "$host" --config "$work/host$1.ini" --module "$module" --threads 2 \
        >"$work/host$1.stdout" 2>>"$work/host$1.stderr" &
    host_pid[$1]=$!
    pids+=("${host_pid[$1]}")
    wait_listening "${serve_port[$1]}" || fail "host $1 did not start"
    wait_listening "${metrics_port[$1]}" || fail "host $1's metrics did not start"
}

# start_haproxy EXAMPLE FRONT SERVER1 SERVER2: examples/haproxy/EXAMPLE, its
# bind on FRONT moved to $front and its server on SERVERn to host n's ports,
# checked and started; returns once both hosts are up. HAProxy connects to
# the hosts from 127.0.0.2, so that a log naming 127.0.0.2 names HAProxy.
start_haproxy() {
    sed -e "s#bind 127.0.0.1:$2#bind 127.0.0.1:$front#" \
        -e "s#127.0.0.1:$3 check port 9471#127.0.0.1:${serve_port[1]} check port ${metrics_port[1]}#" \
        -e "s#127.0.0.1:$4 check port 9472#127.0.0.1:${serve_port[2]} check port ${metrics_port[2]}#" \
        -e "s#send-proxy-v2#send-proxy-v2 source 127.0.0.2#" \
        "$source_dir/examples/haproxy/$1" >"$work/haproxy.cfg"
    "$haproxy" -c -q -f "$work/haproxy.cfg" || fail "haproxy -c refused $(cat "$work/haproxy.cfg")"
    "$haproxy" -db -f "$work/haproxy.cfg" >"$work/haproxy.stdout" 2>"$work/haproxy.stderr" &
    pids+=($!)
    wait_listening "$front" || fail "HAProxy did not start"
    # Both hosts up (rise 2 at 500 ms).
    sleep 1.5
}

# hosts_saw_clients [PATTERN]: fails when a host's log names HAProxy's
# address as a client's, or shows that it refused HAProxy (a bad PROXY
# header, a source not in proxy-from, or a line PATTERN matches).
hosts_saw_clients() {
    local n log refused="bad PROXY header\|refused: not in \[Host\] proxy-from${1:+\\|$1}"
    for n in 1 2; do
        log=$work/host$n.log
        grep -q '\[[0-9]*:127\.0\.0\.1:[0-9]*:127\.0\.0\.2:' "$log" &&
            fail "host $n names HAProxy's address as a client: $(grep -m1 ':127\.0\.0\.2:' "$log")"
        grep -q "$refused" "$log" && fail "host $n refused HAProxy: $(grep -m1 "$refused" "$log")"
    done
    return 0
}
