#!/usr/bin/env bash
# A soak of plvk-host and the module from a sanitizer build: tracing on with
# a trace file, plvk-load with mixed sizes and connections dropped
# mid-message, and a reload (SIGHUP) every 1.5 s between two configurations.
#   bench/soak.sh [--load PLVK_LOAD] [--region KV_REGION] [--tls] BUILD_DIR [SECONDS]
# --region: two plvk-kv-region programs behind the host, the reloads moving
# new conversations from one to the other, and plvk-load --region kv reading
# back what each conversation stored: a conversation moved to the other
# region mid-way would lose its values.
# --tls: the host also has a [TLS] listener, and plvk-load --tls loads that
# one, verifying the server; the two configurations name two certificates
# (self-signed P-256, made with openssl), so that every reload loads another
# one, and the last must be the one served at the end. The connections
# dropped mid-message are plain text cut short, which the TLS listener
# must refuse as not TLS (or as closed, when the reset came first).
# BUILD_DIR gives plvk-host and the module (an -fsanitize=address,undefined
# build such as build/asan, which builds no bench/); PLVK_LOAD defaults to
# BUILD_DIR/tools/plvk-load, else build/release/tools/plvk-load. SECONDS: 60,
# at most 3600. Passes when plvk-load saw every reply right, the host stopped
# on SIGTERM with status 0 and the clean stop line, and no sanitizer spoke.
set -u

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
load= region= tls=
while [ $# -gt 0 ]; do
  case "$1" in
    --load) load=${2:-}; shift 2 || true ;;
    --region) region=${2:-}; shift 2 || true ;;
    --tls) tls=yes; shift ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: soak.sh [--load PLVK_LOAD] [--region KV_REGION] [--tls] BUILD_DIR [SECONDS]" >&2
  exit 2
fi
build=$1
seconds=${2:-60}
if ! [ "$seconds" -ge 1 ] 2>/dev/null || [ "$seconds" -gt 3600 ]; then
  echo "soak.sh: SECONDS must be a number from 1 to 3600, not \"$seconds\"" >&2
  exit 2
fi
if [ -z "$load" ]; then
  load=$build/tools/plvk-load
  [ -x "$load" ] || load=$here/../build/release/tools/plvk-load
fi
host=$build/plvk-host/plvk-host
module=$build/connector/libtonq-plvk.so
for file in "$host" "$module" "$load" ${region:+"$region"}; do
  if [ ! -x "$file" ] && [ ! -f "$file" ]; then
    echo "soak.sh: $file is missing (build it, or name plvk-load with --load)" >&2
    exit 2
  fi
done

make_scratch soak
load_pid= region_pids=
exit_kills+=(load_pid region_pids)

fail() {
  echo "soak.sh: FAILED: $*" >&2
  for file in host.stderr host.log load.out load.err region-a.err region-b.err certificates.log; do
    [ -s "$dir/$file" ] && { echo "--- $file (last 30 lines)" >&2; tail -n 30 "$dir/$file" >&2; }
  done
  exit 1
}

# start_region NAME: a kv region on a Unix socket in $dir; its backend value
# in backend_NAME.
start_region() {
  "$region" "unix:$dir/region-$1.sock" >"$dir/region-$1.out" 2>"$dir/region-$1.err" &
  region_pids="$region_pids $!"
  said_port "$!" "$dir/region-$1.out" '^plvk-kv-region: listening on \(.*\)$' 300 ||
    fail "plvk-kv-region $1 did not start within 30 s"
  eval "backend_$1=\$port_said"
}
backend_a=echo backend_b=echo load_mode=
if [ -n "$region" ]; then
  start_region a
  start_region b
  load_mode="--region kv"
fi

# With --tls a certificate and key for each configuration, and both
# certificates as the CA file plvk-load verifies the server with.
if [ -n "$tls" ]; then
  command -v openssl >/dev/null || { echo "soak.sh: --tls needs openssl" >&2; exit 2; }
  for name in a b; do
    (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj "/CN=localhost/O=soak $name" -keyout "$dir/key-$name.pem" -out "$dir/cert-$name.pem") \
      >>"$dir/certificates.log" 2>&1 || fail "openssl did not make certificate $name"
  done
  cat "$dir/cert-a.pem" "$dir/cert-b.pem" >"$dir/ca.pem"
fi

# Two configurations the reloads swap between: data trace with a limit and
# one trace file, whole-message dumps and another; with --region, one region
# program and the other; with --tls, one certificate and the other.
config_text() {
  host_ini 30 "grace-seconds = 5"
  cat <<INI
[Trace]
trace = yes
data-trace = $1
allmax = 256
file = $dir/$2
[Region]
backend = $3
INI
  [ -z "$tls" ] || printf '[TLS]\nlisten = 127.0.0.1:0\ncertificate = %s\nkey = %s\n' \
    "$dir/cert-$4.pem" "$dir/key-$4.pem"
}
config_text data trace-a.log "$backend_a" a >"$dir/a.ini"
config_text dump trace-b.log "$backend_b" b >"$dir/b.ini"
cp "$dir/a.ini" "$dir/host.ini"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
start_host 300 "$host" --config "$dir/host.ini" --listen 127.0.0.1:0 --threads 4 --module "$module" ||
  fail "plvk-host did not start within 30 s"

regions=
[ -n "$region" ] && regions=", regions $backend_a and $backend_b"
if [ -n "$tls" ]; then
  [ -n "$tls_target" ] || fail "plvk-host did not say where it listens for TLS"
  target=$tls_target load_mode="$load_mode --tls --ca $dir/ca.pem"
  regions+=", TLS with certificates a and b in turn"
fi
echo "soak.sh: $seconds s against $target: 16 connections, pipeline 2, sizes 0..200000," \
  "a connection dropped mid-message every 50 replies, a reload every 1.5 s$regions"
# shellcheck disable=SC2086 # load_mode is some words or none, without blanks in them
timeout $((seconds + 60)) "$load" --target "$target" --connections 16 --seconds "$seconds" \
  --sizes 0,17,1024,0,4096,65536,200000 --pipeline 2 --disconnect-every 50 $load_mode \
  >"$dir/load.out" 2>"$dir/load.err" &
load_pid=$!

# Trace files are emptied now and then so that a long soak stays small; their
# having been written is what counts.
reloads=0 traced_a= traced_b=
while kill -0 "$load_pid" 2>/dev/null; do
  sleep 1.5
  if [ $((reloads % 2)) -eq 0 ]; then next=b; else next=a; fi
  cp "$dir/$next.ini" "$dir/host.ini.new" && mv "$dir/host.ini.new" "$dir/host.ini"
  kill -HUP "$host_pid" 2>/dev/null || fail "plvk-host is gone (reload $reloads)"
  reloads=$((reloads + 1))
  [ -s "$dir/trace-a.log" ] && traced_a=yes
  [ -s "$dir/trace-b.log" ] && traced_b=yes
  for file in trace-a.log trace-b.log host-trace.log; do
    [ -f "$dir/$file" ] && : >"$dir/$file"
  done
done
wait "$load_pid"
load_status=$?
load_pid=
cat "$dir/load.out"

# The certificate of the last configuration is the one served once its
# reload is announced: only it verifies, as only its key signs.
served= last=
if [ -n "$tls" ] && kill -0 "$host_pid" 2>/dev/null; then
  last=a
  [ $((reloads % 2)) -eq 1 ] && last=b
  for _ in $(seq 50); do
    [ "$(grep -c 'plvk-host: configuration reloaded' "$dir/host.log")" -ge "$reloads" ] && break
    sleep 0.1
  done
  if timeout 10 openssl s_client -connect "$target" -servername localhost -CAfile "$dir/cert-$last.pem" \
      -verify_return_error </dev/null >"$dir/s_client.out" 2>&1; then
    served=$last
  fi
fi

# A host that exited is judged after the sanitizers have had their say.
stop_host 300 "$dir/host.log" || [ -z "$host_pid" ] || fail "$stop_fault"

for pattern in "ERROR: AddressSanitizer" "runtime error:" "LeakSanitizer" "ERROR: ThreadSanitizer"; do
  if grep -q "$pattern" "$dir/host.stderr" "$dir/host.log" "$dir"/region-*.err 2>/dev/null; then
    fail "the sanitizer reported \"$pattern\""
  fi
done
[ "$load_status" -eq 0 ] || fail "plvk-load exited with status $load_status: $(cat "$dir/load.err")"
grep -q '^requests: .* 0 mismatched, 0 lost; connection errors: 0$' "$dir/load.out" ||
  fail "plvk-load saw mismatches, losses or connection errors"
[ -z "$stop_fault" ] || fail "$stop_fault"
[ "$reloads" -ge 1 ] || fail "no reload was made (run longer)"
announced=$(grep -c 'plvk-host: configuration reloaded' "$dir/host.log")
[ "$announced" -ge 1 ] || fail "$reloads reloads sent, none announced in the host log"
[ -n "$traced_a" ] || fail "nothing was written to the trace file of the first configuration"
if [ "$reloads" -ge 2 ] && [ -z "$traced_b" ]; then
  fail "nothing was written to the trace file of the second configuration"
fi
if [ -n "$region" ] && [ "$reloads" -ge 1 ] &&
  ! grep -q "plvk-host: region now $backend_b for conversations that begin from here on" "$dir/host.log"; then
  fail "no reload moved new conversations to $backend_b"
fi
dropped=$(grep -c 'client closed the connection in the middle of a request' "$dir/host.log")
refused=
if [ -n "$tls" ]; then
  [ "$served" = "$last" ] || fail "after $reloads reloads the TLS listener did not serve certificate $last:
$(tail -n 5 "$dir/s_client.out")"
  # Only plvk-load's plain connections cut short may fail their handshake.
  if grep 'plvk-host: TLS handshake from .* failed: ' "$dir/host.log" | grep -v -q '\[\(not_tls\|closed\)\]'; then
    fail "a TLS handshake failed for another reason than the plain connections cut short:
$(grep 'plvk-host: TLS handshake from .* failed: ' "$dir/host.log" | grep -v '\[\(not_tls\|closed\)\]' | head -n 5)"
  fi
  refused="; $(grep -c 'plvk-host: TLS handshake from .* failed: ' "$dir/host.log") plain connections"
  refused+=" refused by the TLS listener; certificate $last served after the last reload"
fi
echo "soak.sh: passed: $reloads reloads ($announced announced), $dropped conversations ended" \
  "mid-request$refused, clean stop"
