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
# shellcheck source=haproxy_common.sh
. "$source_dir/tests/e2e/haproxy_common.sh"
find_haproxy
for tool in ss openssl; do skip_without "$tool"; done
if [ -z "$python" ]; then
    echo "skipped: python3 is not installed"
    exit 77
fi
make_work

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

take_ports
for n in 1 2; do
    # The certificate and key beside the file, as the example has them.
    host_ini "$n" "host$n-tls.ini" "849$n" >"$work/host$n.ini"
    run_host "$n"
done
start_haproxy haproxy-tls.cfg 8443 8491 8492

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
hosts_saw_clients "TLS handshake from"
cat "$work"/host*.log | grep -q "\[[0-9]*:127\.0\.0\.1:[0-9]*:127\.0\.0\.1:[0-9]*\] " ||
    fail "no host's log names the client of a conversation through HAProxy"
echo "ok: TLS through HAProxy served, with the clients' own addresses"
