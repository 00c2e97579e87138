#!/usr/bin/env bash
# TLS through HAProxy, with examples/haproxy/haproxy-tls.cfg as it stands:
# Debian's haproxy in TCP mode passes the client's handshake through, after
# a PROXY v2 header (send-proxy-v2), to the [TLS] proxy-listen listeners of
# two plvk-host instances (host1-tls.ini, host2-tls.ini) with a certificate
# made here. Pass: a verifying client's request through HAProxy is answered,
# and the host logs the client's own address, not HAProxy's (HAProxy
# connects from 127.0.0.2). Exit 77 (skipped) without haproxy, ss, openssl
# or python3.
#   haproxy_tls.sh SOURCE_DIR HOST MODULE PYTHON3
set -u

source_dir=$1 host=$2 module=$3 python=${4:-}
haproxy=/usr/sbin/haproxy
[ -x "$haproxy" ] || haproxy=$(command -v haproxy || true)
if [ -z "$haproxy" ]; then
    echo "skipped: haproxy is not installed (apt-get install haproxy)"
    exit 77
fi
for tool in ss openssl; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done
if [ -z "$python" ]; then
    echo "skipped: python3 is not installed"
    exit 77
fi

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

# A CA, and the hosts' certificate signed by it.
(
    cd "$work" &&
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
            -subj /CN=test-ca -keyout ca.key -out ca.pem &&
        openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
            -subj /CN=localhost -keyout server.key -out server.csr &&
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >san.ext &&
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
            -extfile san.ext -out server.pem &&
        chmod 600 server.key
) >"$work/certificates.stderr" 2>&1 || fail "openssl could not make the certificates"

front=$(free_port)
tls_port=([1]=$(free_port) [2]=$(free_port))
metrics_port=([1]=$(free_port) [2]=$(free_port))
plain_port=([1]=$(free_port) [2]=$(free_port))

for n in 1 2; do
    sed -e "s#127.0.0.1:846$n#127.0.0.1:${plain_port[$n]}#" \
        -e "s#127.0.0.1:849$n#127.0.0.1:${tls_port[$n]}#" \
        -e "s#127.0.0.1:947$n#127.0.0.1:${metrics_port[$n]}#" \
        -e "s#/tmp/plvk-host$n-tls.sock#$work/host$n.sock#" \
        -e "s#^\[Host\]#[Host]\nlog = $work/host$n.log#" \
        "$source_dir/examples/haproxy/host$n-tls.ini" >"$work/host$n.ini"
    # The certificate and key beside the file, as the example has them.
    "$host" --config "$work/host$n.ini" --module "$module" --threads 2 \
        >"$work/host$n.stdout" 2>>"$work/host$n.stderr" &
    pids+=($!)
    wait_listening "${tls_port[$n]}" || fail "host $n did not start"
    wait_listening "${metrics_port[$n]}" || fail "host $n's metrics did not start"
done

sed -e "s#bind 127.0.0.1:8443#bind 127.0.0.1:$front#" \
    -e "s#127.0.0.1:8491 check port 9471#127.0.0.1:${tls_port[1]} check port ${metrics_port[1]}#" \
    -e "s#127.0.0.1:8492 check port 9472#127.0.0.1:${tls_port[2]} check port ${metrics_port[2]}#" \
    -e "s#send-proxy-v2#send-proxy-v2 source 127.0.0.2#" \
    "$source_dir/examples/haproxy/haproxy-tls.cfg" >"$work/haproxy.cfg"
"$haproxy" -c -q -f "$work/haproxy.cfg" || fail "haproxy -c refused $(cat "$work/haproxy.cfg")"
"$haproxy" -db -f "$work/haproxy.cfg" >"$work/haproxy.stdout" 2>"$work/haproxy.stderr" &
pids+=($!)
wait_listening "$front" || fail "HAProxy did not start"
# Both hosts up (rise 2 at 500 ms).
sleep 1.5

client=$source_dir/tests/e2e/tls_client.py
# Two verified conversations, one for each host (leastconn, one at a time).
for round in 1 2; do
    output=$("$python" -W ignore "$client" "$front" --ca "$work/ca.pem" --send "round $round" 2>&1)
    case $output in
    "handshake ok "*"||round $round") ;;
    *) fail "through HAProxy: $output" ;;
    esac
    # A request cut short: the host logs it with the conversation's client.
    output=$("$python" -W ignore "$client" "$front" --together --cut-and-reset 2>&1)
    [ "${output##*$'\n'}" = reset ] || fail "cut short through HAProxy: $output"
done

# The hosts' logs name the client's own address, never HAProxy's.
sleep 0.5
for n in 1 2; do
    log=$work/host$n.log
    grep -q '\[[0-9]*:127\.0\.0\.1:[0-9]*:127\.0\.0\.2:' "$log" &&
        fail "host $n names HAProxy's address as a client: $(grep -m1 ':127\.0\.0\.2:' "$log")"
    grep -q "bad PROXY header\|refused: not in \[Host\] proxy-from\|TLS handshake from" "$log" &&
        fail "host $n refused HAProxy: $(grep -m1 'bad PROXY\|proxy-from\|TLS handshake' "$log")"
done
cat "$work"/host*.log | grep -q "\[[0-9]*:127\.0\.0\.1:[0-9]*:127\.0\.0\.1:[0-9]*\] " ||
    fail "no host's log names the client of a conversation through HAProxy"
echo "ok: TLS through HAProxy served, with the clients' own addresses"
