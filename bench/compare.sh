#!/usr/bin/env bash
# plvk-host's performance goals side by side, in one run, with plvk-load on
# other cores than the server it loads:
#  1. Floor: plvk-host with tonq-plvk against plvk-floor-echo, a bare epoll
#     echo server, at 1, 4 and 8 threads, the two in turn within each round;
#     requests/s, the ratio, plvk-host's scaling from 1 to 4 threads, and the
#     CPU time each server spent on a request (utime + stime from /proc).
#  2. Connector: tonq-plvk against plvk-passthrough, the order swapped every
#     round so that drift of a shared machine falls on both.
#  3. Instructions: callgrind's Ir per request of plvk-host and the module
#     (one worker thread, a counted plvk-load run at two lengths, the
#     difference divided by the extra requests, so start and stop cancel out;
#     host and load share one CPU, so that the count repeats). Both modules.
#  4. Data trace: the same count with trace = yes, data-trace = dump.
#  5. Idle conversations: plvk-host's VmRSS before and after IDLE connections
#     that send nothing, per conversation.
#  6. Latency: p99 at 32 connections and 4 host threads, tonq-plvk and floor,
#     the mean of the rounds' p99.
#  7. Relay: plvk-load --region kv (every reply checked; one that fails
#     fails the part) through three routes, each at 1 and 4 relay threads,
#     the routes in turn within each round: straight to plvk-kv-region,
#     through HAProxy in TCP mode (nbthread 1 or 4), and through plvk-host
#     with tonq-plvk and [Region] backend = the kv region (1 or 4 worker
#     threads); the relay on CPUs 1-4 (1 alone for one thread), the region on
#     5-8, plvk-load on 9-14. Requests/s, plvk-host against HAProxy and
#     against straight, and the mean p99 of both relays.
#  8. Relay instructions: part 3's count with the kv region behind plvk-host
#     (--region kv; host and load on one CPU, the region outside valgrind on
#     the region CPUs of part 7), set against the echo path's Ir from part 3
#     of the same run, or else PLVK_COMPARE_ECHO_IR.
#  9. TLS echo: plvk-host with tonq-plvk, 4 worker threads, a [TLS] listener
#     beside its plain one, plvk-load at 64 connections and sizes 1024 on the
#     plain route and the TLS one in turn within each round, pinned as part 1;
#     requests/s of both and TLS / plain.
# 10. TLS handshakes: plvk-load --tls --connection-per-request (a new
#     connection, so a full handshake, for each request) against plvk-host
#     with one worker thread on one CPU and against HAProxy terminating TLS
#     with the same certificate (nbthread 1) on the same CPU, in TCP mode to
#     plvk-floor-echo on the region CPUs of part 7; the two in turn within
#     each round. Connections/s of both, the ratio, and the TLS parameters
#     each side negotiated (openssl s_client), which must be the same.
# 11. Access log: tonq-plvk echo as part 2 runs it ($connections connections,
#     $threads host threads), the access log off and on ([Log] access-log to
#     a file, in PLVK_COMPARE_ACCESS_FORMAT), in turn within each round, the
#     order swapped every round; requests/s, on / off, and the lines written
#     against the requests answered. Then part 3's callgrind count with the
#     log on, set against part 3's Ir of this run (or counted here with it off).
# Parts 12 to 16 (bench/compare_io.sh) run plvk-host twice, with its
# conversations on epoll (PLVK_HOST_IO=epoll) and on io_uring
# (PLVK_HOST_IO=io_uring), in turn within each round; where the host cannot
# have io_uring (its log says why), the io_uring figures are skipped, not failed.
# 12. Echo on each path: plvk-host epoll, plvk-host io_uring, plvk-floor-echo
#     and plvk-floor-uring-echo (one io_uring ring a thread; built where
#     liburing is), at 1 and 4 threads, PLVK_COMPARE_CONNECTIONS, pinned as
#     part 1; requests/s, io_uring host / epoll floor (the goal at 4 threads),
#     / io_uring floor and / epoll host (against the noise of the per-round
#     ratios), and CPU time a request.
# 13. Relay on each path: part 7's routes with plvk-host on epoll and on
#     io_uring; io_uring host / HAProxy (the goal at 4 threads), / straight
#     and / epoll host.
# 14. Counts on each path: system calls a request of the server process (all
#     its threads; perf's tracepoints, or strace -c where perf cannot have
#     them), from runs of PLVK_COMPARE_SYSCALL_REQUESTS and twice as many
#     requests, the difference, echo (both hosts and both floors) and kv relay
#     (both hosts and HAProxy), at PLVK_COMPARE_CONNECTIONS with 4 threads and at
#     one connection with one, split into epoll_wait, io_uring_enter, reads,
#     writes, epoll_ctl and futex; then part 3's callgrind Ir a request, echo
#     on every path and the kv relay (as part 8) on both hosts.
# 15. TLS echo on each path: part 9's TLS and plain routes on both hosts, the
#     four in turn within each round; io_uring host / epoll host on TLS.
# 16. Memory on each path: part 5's VmRSS a conversation, for idle ones
#     (nothing sent) and waiting ones (half a request sent, the rest awaited;
#     python3 holds them), and the host's VmRSS at rest.
# Parts 3, 4, 8, 11's and 14's counts need valgrind and are skipped without it; parts 7,
# 10, 13 and 14 run without the HAProxy route when haproxy is missing; parts 9, 10 and 15 make
# a self-signed P-256 certificate with openssl. A summary table of every goal
# ends the run.
#   bench/compare.sh [BUILD_DIR]     default: build/release
# Environment: PLVK_COMPARE_PARTS (1-16: which parts to run, a list of parts
# and ranges such as 9,10,12-16, or one part's number; otherwise, as before,
# their digits one after another, 10 and 11 as two digits since there is no
# part 0 and a 1 before a 1 begins part 11: 378 is parts 3, 7 and 8),
# PLVK_COMPARE_ROUNDS (3, parts 1, 2, 6, 7, 9 to 13 and 15), PLVK_COMPARE_SECONDS (3 a run),
# PLVK_COMPARE_SIZES (0,64,1024,65536), PLVK_COMPARE_PIPELINE (1),
# PLVK_COMPARE_FLOOR_CONNECTIONS (128, part 1), PLVK_COMPARE_CONNECTIONS
# (64, parts 2, 9 to 12, 14 and 15), PLVK_COMPARE_THREADS (4 host worker threads,
# parts 2, 5, 9, 11, 15 and 16), PLVK_COMPARE_ACCESS_FORMAT (text or json, part 11),
# PLVK_COMPARE_IR_REQUESTS (5000 a connection, parts 3 and 14),
# PLVK_COMPARE_IR_CONNECTIONS (1, parts 3, 4 and 8; more let the reactor's
# batching vary), PLVK_COMPARE_TRACE_REQUESTS (1000, part 4),
# PLVK_COMPARE_IDLE (2000, parts 5 and 16), PLVK_COMPARE_P99_BEFORE (333.1
# microseconds: tonq-plvk's p99 in part 6 before the host rework,
# bench/E2E_RESULTS.md; the figure not to exceed),
# PLVK_COMPARE_RELAY_CONNECTIONS (64, parts 7 and 13), PLVK_COMPARE_HAPROXY
# (/usr/sbin/haproxy, or the one on PATH; parts 7 and 10),
# PLVK_COMPARE_RELAY_IR_REQUESTS (5000 a connection, parts 8 and 14),
# PLVK_COMPARE_ECHO_IR (2759.4: part 3's Ir a request with the counters,
# bench/E2E_RESULTS.md; part 8 compares with it when part 3 did not run),
# PLVK_COMPARE_SYSCALL_REQUESTS (64000, part 14: the requests of the shorter
# counted run, over its connections), PLVK_COMPARE_WAITING (PLVK_COMPARE_IDLE,
# part 16's waiting conversations), PLVK_COMPARE_LIMIT (900: seconds after
# which the parts not yet started are skipped; all 16 parts take longer).
set -u

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
parts=${PLVK_COMPARE_PARTS:-1-16}
rounds=${PLVK_COMPARE_ROUNDS:-3}
seconds=${PLVK_COMPARE_SECONDS:-3}
sizes=${PLVK_COMPARE_SIZES:-0,64,1024,65536}
pipeline=${PLVK_COMPARE_PIPELINE:-1}
floor_connections=${PLVK_COMPARE_FLOOR_CONNECTIONS:-128}
connections=${PLVK_COMPARE_CONNECTIONS:-64}
threads=${PLVK_COMPARE_THREADS:-4}
ir_requests=${PLVK_COMPARE_IR_REQUESTS:-5000}
ir_connections=${PLVK_COMPARE_IR_CONNECTIONS:-1}
trace_requests=${PLVK_COMPARE_TRACE_REQUESTS:-1000}
idle=${PLVK_COMPARE_IDLE:-2000}
p99_before=${PLVK_COMPARE_P99_BEFORE:-333.1}
relay_connections=${PLVK_COMPARE_RELAY_CONNECTIONS:-64}
relay_ir_requests=${PLVK_COMPARE_RELAY_IR_REQUESTS:-5000}
echo_ir_before=${PLVK_COMPARE_ECHO_IR:-2759.4}
limit=${PLVK_COMPARE_LIMIT:-900}
access_format=${PLVK_COMPARE_ACCESS_FORMAT:-text}
haproxy=${PLVK_COMPARE_HAPROXY:-}
if [ -z "$haproxy" ]; then
  haproxy=/usr/sbin/haproxy
  [ -x "$haproxy" ] || haproxy=$(command -v haproxy || true)
elif [ ! -x "$haproxy" ]; then
  echo "compare.sh: PLVK_COMPARE_HAPROXY ($haproxy) is not an executable file" >&2
  exit 2
fi

host=$build/plvk-host/plvk-host
floor=$build/bench/plvk-floor-echo
# Built only where liburing is; parts 12 and 14 go without it.
floor_uring=$build/bench/plvk-floor-uring-echo
load=$build/tools/plvk-load
connector=$build/connector/libtonq-plvk.so
passthrough=$build/bench/libplvk-passthrough.so
kv_region=$build/examples/plvk-kv-region
for file in "$host" "$floor" "$load" "$connector" "$passthrough" "$kv_region"; do
  if [ ! -e "$file" ]; then
    echo "compare.sh: $file is missing; build the tree first (cmake --build $build)" >&2
    exit 2
  fi
done
for check in "ROUNDS $rounds 2 50" "SECONDS $seconds 1 60" "FLOOR_CONNECTIONS $floor_connections 1 10000" \
    "CONNECTIONS $connections 1 10000" "THREADS $threads 1 1024" "IR_REQUESTS $ir_requests 100 100000" \
    "IR_CONNECTIONS $ir_connections 1 64" "TRACE_REQUESTS $trace_requests 100 100000" \
    "IDLE $idle 1 10000" "PIPELINE $pipeline 1 256" "LIMIT $limit 60 86400" \
    "RELAY_CONNECTIONS $relay_connections 1 10000" "RELAY_IR_REQUESTS $relay_ir_requests 100 100000"; do
  set -- $check
  if ! [ "$2" -ge "$3" ] 2>/dev/null || [ "$2" -gt "$4" ]; then
    echo "compare.sh: PLVK_COMPARE_$1 must be a number from $3 to $4" >&2
    exit 2
  fi
done
case $access_format in
  text | json) ;;
  *)
    echo "compare.sh: PLVK_COMPARE_ACCESS_FORMAT must be text or json, not \"$access_format\"" >&2
    exit 2
    ;;
esac
# The parts named, each between blanks. A list (a comma, a range, or one
# number of a part) names whole parts; otherwise the digits run together, as
# they always have: a 1 before a 0 or a 1 is part 10 or 11.
selected=' '
bad_parts() {
  echo "compare.sh: PLVK_COMPARE_PARTS names parts 1 to 16 (a list such as 9,10,12-16, or" \
    "digits run together such as 378), not \"$parts\"" >&2
  exit 2
}
if [[ $parts == *[,-]* ]] || { [[ $parts =~ ^[0-9]+$ ]] && [ "$parts" -ge 1 ] && [ "$parts" -le 16 ]; }; then
  for token in ${parts//,/ }; do
    [[ $token =~ ^([0-9]+)(-([0-9]+))?$ ]] || bad_parts
    first=$((10#${BASH_REMATCH[1]})) last=$((10#${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}))
    [ "$first" -ge 1 ] && [ "$last" -le 16 ] && [ "$first" -le "$last" ] || bad_parts
    for part in $(seq "$first" "$last"); do selected+="$part "; done
  done
else
  for token in $parts; do
    while [ -n "$token" ]; do
      case $token in
        10*) selected+='10 ' token=${token:2} ;;
        11*) selected+='11 ' token=${token:2} ;;
        [1-9]*) selected+="${token:0:1} " token=${token:1} ;;
        *) bad_parts ;;
      esac
    done
  done
fi
[ "$selected" != ' ' ] || bad_parts
if ! awk -v x="$p99_before" 'BEGIN { exit !(x + 0 > 0) }'; then
  echo "compare.sh: PLVK_COMPARE_P99_BEFORE must be a positive number of microseconds" >&2
  exit 2
fi
if ! awk -v x="$echo_ir_before" 'BEGIN { exit !(x + 0 > 0) }'; then
  echo "compare.sh: PLVK_COMPARE_ECHO_IR must be a positive number of instructions" >&2
  exit 2
fi

. "$here/common.sh"
make_scratch compare
idle_pid='' haproxy_pid='' kv_pid='' floor_pid=''
exit_kills+=(idle_pid haproxy_pid kv_pid floor_pid)
# Background jobs of a script ignore SIGINT, so Ctrl-C must reach them here.
trap 'exit 130' INT
trap 'exit 143' TERM

# The server on cores 1-8 and plvk-load on 9-14 of a machine with 15 or more;
# on a smaller one the first half and the second. The CPUs are those this
# script may run on.
cpus=()
server_pin=() load_pin=() one_pin=()
if command -v taskset >/dev/null; then
  for range in $(taskset -pc $$ | sed 's/.*: *//; s/,/ /g'); do
    cpus+=($(seq "${range%-*}" "${range#*-}"))
  done
fi
count=${#cpus[@]}
join() { local IFS=,; echo "$*"; }
if [ "$count" -ge 15 ]; then
  server_cpus=$(join "${cpus[@]:1:8}") load_cpus=$(join "${cpus[@]:9:6}") load_threads=6
  placement="server on CPUs $server_cpus, plvk-load on $load_cpus"
elif [ "$count" -ge 2 ]; then
  half=$((count / 2))
  server_cpus=$(join "${cpus[@]:0:half}") load_cpus=$(join "${cpus[@]:half}") load_threads=$((count - half))
  placement="only $count CPUs: server on CPUs $server_cpus, plvk-load on $load_cpus (halves)"
else
  server_cpus= load_cpus= load_threads=1
  placement="not pinned: taskset is missing or only one CPU is usable; server and load share CPUs"
fi
if [ -n "$server_cpus" ]; then
  server_pin=(taskset -c "$server_cpus") load_pin=(taskset -c "$load_cpus")
  one_pin=(taskset -c "${cpus[0]}")
fi

# Part 7: the relay on CPUs 1-4 (1 alone for one thread), the kv region on
# 5-8 and plvk-load on 9-14; on a smaller machine a third each to relay and
# region, the rest to the load (on two CPUs region and load share the second).
relay1_pin=() relay4_pin=() kv_pin=() relay_load_pin=()
if [ "$count" -ge 15 ]; then
  relay1_cpus=${cpus[1]} relay4_cpus=$(join "${cpus[@]:1:4}") kv_cpus=$(join "${cpus[@]:5:4}")
  relay_load_cpus=$(join "${cpus[@]:9:6}") relay_load_threads=6
  relay_placement="relay on CPU $relay1_cpus (1 thread) or $relay4_cpus (4), plvk-kv-region on $kv_cpus,"
  relay_placement+=" plvk-load on $relay_load_cpus"
elif [ "$count" -ge 2 ]; then
  third=$((count / 3 > 0 ? count / 3 : 1))
  relay1_cpus=${cpus[0]} relay4_cpus=$(join "${cpus[@]:0:third}")
  if [ "$count" -ge 3 ]; then
    kv_cpus=$(join "${cpus[@]:third:third}") relay_load_cpus=$(join "${cpus[@]:2*third}")
    relay_load_threads=$((count - 2 * third))
  else
    kv_cpus=${cpus[1]} relay_load_cpus=${cpus[1]} relay_load_threads=1
  fi
  relay_placement="only $count CPUs: relay on CPU $relay1_cpus (1 thread) or $relay4_cpus (4),"
  relay_placement+=" plvk-kv-region on $kv_cpus, plvk-load on $relay_load_cpus"
else
  relay_load_threads=1
  relay_placement="not pinned: taskset is missing or only one CPU is usable"
fi
if [ -n "$server_cpus" ]; then
  relay1_pin=(taskset -c "$relay1_cpus") relay4_pin=(taskset -c "$relay4_cpus")
  kv_pin=(taskset -c "$kv_cpus") relay_load_pin=(taskset -c "$relay_load_cpus")
fi

started=$SECONDS
clock_tick=$(getconf CLK_TCK)
summary=() echo_ir=
# row MEASURE FIGURE GOAL MET: one line of the summary table.
row() { summary+=("$1|$2|$3|$4"); }

fail() {
  echo "compare.sh: $*" >&2
  local file
  for file in "$dir/host.stderr" "$dir/host.log" "$dir/haproxy.stderr" "$scratch/kv.stderr" \
      "$scratch/floor.stderr"; do
    [ -s "$file" ] && { echo "--- ${file##*/} (last 20 lines)" >&2; tail -n 20 "$file" >&2; }
  done
  [ -n "$host_pid" ] && kill -KILL "$host_pid" 2>/dev/null
  exit 1
}

# start_server KIND WORKERS [TRACE]: KIND floor, floor-uring, tonq-plvk or
# plvk-passthrough, on the server CPUs, or run by the words of server_command
# when it has some (callgrind); server_io, when set, is the host's
# PLVK_HOST_IO (epoll or io_uring); TRACE dump turns on the connector's data trace into
# $dir/trace.log. With region_backend set the host relays to that region
# program instead of answering with its echo region; with server_tls set it
# has a [TLS] listener with the certificate of make_certificate beside its
# plain one (start_host sets tls_target); with server_access set (text or
# json) it writes its access log to $dir/access.log in that format.
server_command=() region_backend='' server_tls= server_access= server_io=
start_server() {
  local kind=$1 workers=$2 trace=${3:-} module=$connector run=("${server_pin[@]}" "$host")
  dir=$(mktemp -d "$scratch/run-XXXXXX")
  log=
  if [ "$kind" = floor ] || [ "$kind" = floor-uring ]; then
    run=("${server_pin[@]}" "$(server_binary "$kind")")
    [ ${#server_command[@]} -gt 0 ] && run=("${server_command[@]}")
    start_host 300 "${run[@]}" --listen 127.0.0.1:0 --threads "$workers" ||
      fail "${run[-1]##*/} did not start"
    return
  fi
  [ "$kind" = plvk-passthrough ] && module=$passthrough
  log=$dir/host.log
  host_ini 60 >"$dir/host.ini"
  [ "$trace" = dump ] &&
    printf '[Trace]\ntrace = yes\ndata-trace = dump\nfile = %s/trace.log\n' "$dir" >>"$dir/host.ini"
  [ -n "$region_backend" ] && printf '[Region]\nbackend = %s\n' "$region_backend" >>"$dir/host.ini"
  [ -n "$server_tls" ] && printf '[TLS]\nlisten = 127.0.0.1:0\ncertificate = %s\nkey = %s\n' \
    "$tls_cert" "$tls_key" >>"$dir/host.ini"
  [ -n "$server_access" ] && printf '[Log]\naccess-log = %s/access.log\naccess-log-format = %s\n' \
    "$dir" "$server_access" >>"$dir/host.ini"
  [ ${#server_command[@]} -gt 0 ] && run=("${server_command[@]}")
  [ -n "$server_io" ] && run=(env "PLVK_HOST_IO=$server_io" "${run[@]}")
  start_host 300 "${run[@]}" --config "$dir/host.ini" \
    --listen 127.0.0.1:0 --threads "$workers" --module "$module" || fail "plvk-host ($kind) did not start"
}

server_binary() {
  case $1 in
    floor) echo "$floor" ;;
    floor-uring) echo "$floor_uring" ;;
    *) echo "$host" ;;
  esac
}

stop_server() {
  stop_host 600 "$log" || fail "$stop_fault"
}

cpu_ticks() { ticks_of "$host_pid"; }
ticks_of() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

json_field() {
  sed -n "s/.*\"$1\": \([0-9.]*\).*/\1/p" <<<"$2"
}

# timed_run KIND WORKERS CONNECTIONS: sets rate, p50, p99 and cpu (the
# server's CPU microseconds per answered request) of one timed plvk-load run.
timed_run() {
  local kind=$1 workers=$2 clients=$3 before after output answered
  start_server "$kind" "$workers"
  before=$(cpu_ticks)
  if ! output=$(timeout $((seconds + 60)) "${load_pin[@]}" "$load" --target "$target" \
      --connections "$clients" --seconds "$seconds" --sizes "$sizes" --pipeline "$pipeline" \
      --threads "$load_threads" --json 2>&1); then
    fail "plvk-load failed against $kind ($workers threads): $output"
  fi
  after=$(cpu_ticks)
  stop_server
  rate=$(json_field requests_per_second "$output")
  p50=$(json_field p50 "$output")
  p99=$(json_field p99 "$output")
  answered=$(json_field answered "$output")
  run_answered=$answered
  cpu=$(awk -v t=$((after - before)) -v hz="$clock_tick" -v n="$answered" \
    'BEGIN { printf "%.2f", (n > 0 ? t * 1e6 / hz / n : 0) }')
}

# "mean sd min max" of the numbers given.
stats_of() {
  awk 'BEGIN { n = 0 } { for (i = 1; i <= NF; i++) { x[++n] = $i; s += $i } } END {
    m = s / n; for (i = 1; i <= n; i++) v += (x[i] - m) ^ 2
    sd = n > 1 ? sqrt(v / (n - 1)) : 0; lo = x[1]; hi = x[1]
    for (i = 1; i <= n; i++) { if (x[i] < lo) lo = x[i]; if (x[i] > hi) hi = x[i] }
    printf "%.1f %.1f %.1f %.1f\n", m, sd, lo, hi }' <<<"$*"
}

mean_of() { read -r m _ <<<"$(stats_of "$*")"; echo "$m"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
# meets FIGURE OP GOAL: yes or no.
meets() { awk -v a="$1" -v b="$3" -v op="$2" 'BEGIN {
  ok = op == ">=" ? a >= b : a <= b; print ok ? "yes" : "no" }'; }
thousands() { awk -v x="$1" 'BEGIN { s = sprintf("%.0f", x)
  while (s ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", s); print s }'; }

floor_part() {
  echo "1. floor: plvk-host + tonq-plvk against plvk-floor-echo, $floor_connections connections," \
    "pipeline $pipeline, sizes $sizes, $seconds s a run, $rounds rounds a thread count"
  local workers round h=() f=() hc=() fc=() hm fm
  declare -gA host_rate
  for workers in 1 4 8; do
    h=() f=() hc=() fc=()
    for round in $(seq "$rounds"); do
      if [ $((round % 2)) -eq 1 ]; then
        timed_run tonq-plvk "$workers" "$floor_connections"; h+=("$rate") hc+=("$cpu")
        timed_run floor "$workers" "$floor_connections"; f+=("$rate") fc+=("$cpu")
      else
        timed_run floor "$workers" "$floor_connections"; f+=("$rate") fc+=("$cpu")
        timed_run tonq-plvk "$workers" "$floor_connections"; h+=("$rate") hc+=("$cpu")
      fi
      echo "   $workers threads, round $round: plvk-host ${h[-1]} (${hc[-1]} us CPU a request)," \
        "floor ${f[-1]} (${fc[-1]} us) requests/s"
    done
    hm=$(mean_of "${h[*]}") fm=$(mean_of "${f[*]}")
    host_rate[$workers]=$hm
    local r hcm fcm
    r=$(ratio "$hm" "$fm") hcm=$(mean_of "${hc[*]}") fcm=$(mean_of "${fc[*]}")
    echo "   $workers threads: plvk-host $hm, floor $fm requests/s, ratio $r;" \
      "CPU a request: plvk-host $hcm us, floor $fcm us"
    row "plvk-host / floor, $workers threads" "$r ($(thousands "$hm") / $(thousands "$fm") req/s)" \
      ">= 0.80" "$(meets "$r" '>=' 0.8)"
    row "CPU a request, $workers threads" "plvk-host $hcm us, floor $fcm us" "-" "-"
  done
  local scaling
  scaling=$(ratio "${host_rate[4]}" "${host_rate[1]}")
  echo "   plvk-host from 1 to 4 threads: x$scaling"
  row "plvk-host scaling, 1 to 4 threads" "x$scaling" ">= x3.3" "$(meets "$scaling" '>=' 3.3)"
}

connector_part() {
  echo "2. connector: tonq-plvk against plvk-passthrough, $rounds rounds, $connections connections," \
    "$seconds s a run, sizes $sizes, pipeline $pipeline, $threads host threads"
  local c=() p=() r=() round
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      timed_run tonq-plvk "$threads" "$connections"; c+=("$rate")
      timed_run plvk-passthrough "$threads" "$connections"; p+=("$rate")
    else
      timed_run plvk-passthrough "$threads" "$connections"; p+=("$rate")
      timed_run tonq-plvk "$threads" "$connections"; c+=("$rate")
    fi
    r+=("$(awk -v a="${c[-1]}" -v b="${p[-1]}" 'BEGIN { printf "%.4f", a / b }')")
    echo "   round $round: tonq-plvk ${c[-1]}, plvk-passthrough ${p[-1]} requests/s, ratio ${r[-1]}"
  done
  read -r cm cs clo chi <<<"$(stats_of "${c[*]}")"
  read -r pm ps plo phi <<<"$(stats_of "${p[*]}")"
  echo "   tonq-plvk        mean $cm sd $cs (min $clo, max $chi) requests/s"
  echo "   plvk-passthrough mean $pm sd $ps (min $plo, max $phi) requests/s"
  local line
  line=$(awk -v c="$cm" -v p="$pm" -v r="${r[*]}" 'BEGIN {
    n = split(r, x, " "); for (i = 1; i <= n; i++) s += x[i]; m = s / n
    for (i = 1; i <= n; i++) v += (x[i] - m) ^ 2; sd = sqrt(v / (n - 1))
    printf "%.3f %.3f %.3f %.3f", c / p, m, sd, 2 * sd / sqrt(n) }')
  read -r of rm rsd r95 <<<"$line"
  echo "   ratio of means $of; per-round ratio mean $rm sd $rsd, about +-$r95 at 95%"
  row "tonq-plvk / passthrough, requests/s" "$of +-$r95" ">= 0.97" "$(meets "$of" '>=' 0.97)"
}

# ir_of_run MODULE REQUESTS [TRACE]: sets run_ir and run_trace_bytes, the
# total Ir of plvk-host with the module over a counted plvk-load run, host and
# load on one CPU, and the size of the trace file it wrote. Not in a $(...)
# subshell, so that the EXIT trap knows the host it starts. load_region is
# what plvk-load expects behind the host.
load_region='echo'
ir_of_run() {
  local kind=$1 requests=$2 trace=${3:-} out=$scratch/callgrind.out output
  rm -f "$out"
  server_command=("${one_pin[@]}" valgrind --tool=callgrind --trace-children=no
    "--callgrind-out-file=$out" "$(server_binary "$kind")")
  start_server "$kind" 1 "$trace"
  server_command=()
  if ! output=$(timeout 600 "${one_pin[@]}" "$load" --target "$target" --connections "$ir_connections" \
      --requests "$requests" --sizes 0,64,1024 --threads 1 --region "$load_region" --json 2>&1); then
    fail "callgrind run failed ($kind, region $load_region): $output"
  fi
  stop_server
  run_trace_bytes=0
  [ -f "$dir/trace.log" ] && run_trace_bytes=$(stat -c %s "$dir/trace.log")
  run_ir=$(sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$out" | head -n 1)
  [ -n "$run_ir" ] || fail "callgrind wrote no total ($kind)"
}

# ir_per_request KIND REQUESTS [TRACE]: sets "IR SHORT LONG TRACE" in
# ir_result: the Ir of one extra request, from counted runs of REQUESTS and
# twice as many a connection, both totals, and the trace bytes of one extra
# request.
ir_per_request() {
  local short long short_trace long_trace
  ir_of_run "$1" "$2" "${3:-}"
  short=$run_ir short_trace=$run_trace_bytes
  ir_of_run "$1" $((2 * $2)) "${3:-}"
  long=$run_ir long_trace=$run_trace_bytes
  ir_result=$(awk -v a="$long" -v b="$short" -v n=$((ir_connections * $2)) \
    -v t=$((long_trace - short_trace)) 'BEGIN { printf "%.1f %s %s %.0f\n", (a - b) / n, b, a, t / n }')
}

have_valgrind() {
  command -v valgrind >/dev/null && return 0
  echo "$1: skipped, valgrind is not installed (apt-get install valgrind)"
  row "$2" "skipped (no valgrind)" "$3" "-"
  return 1
}

instructions_part() {
  have_valgrind "3. instructions" "Ir a request, host + tonq-plvk" "<= 4,500" || return 0
  echo "3. instructions: callgrind Ir of plvk-host and module, 1 worker thread, $ir_connections" \
    "connections, sizes 0,64,1024, ($((2 * ir_requests)) - $ir_requests) requests a connection"
  local name per short long _
  declare -A ir
  for name in tonq-plvk plvk-passthrough; do
    ir_per_request "$name" "$ir_requests"
    read -r per short long _ <<<"$ir_result"
    ir[$name]=$per
    echo "   $name: $per Ir per request ($short and $long in all)"
  done
  local r
  r=$(awk -v c="${ir[tonq-plvk]}" -v p="${ir[plvk-passthrough]}" 'BEGIN { printf "%.4f", c / p }')
  echo "   Ir ratio tonq-plvk / plvk-passthrough $r" \
    "($(awk -v c="${ir[tonq-plvk]}" -v p="${ir[plvk-passthrough]}" 'BEGIN { printf "%+.1f", c - p }') Ir per request)"
  row "Ir a request, host + tonq-plvk" "$(thousands "${ir[tonq-plvk]}")" "<= 4,500" \
    "$(meets "${ir[tonq-plvk]}" '<=' 4500)"
  row "Ir tonq-plvk / passthrough" "$r" "<= 1.03" "$(meets "$r" '<=' 1.03)"
  echo_ir=${ir[tonq-plvk]}
}

trace_part() {
  have_valgrind "4. data trace" "Ir a request, data-trace = dump" "<= 40,000" || return 0
  echo "4. data trace: as part 3 with trace = yes, data-trace = dump, ($((2 * trace_requests)) -" \
    "$trace_requests) requests a connection"
  local per short long trace
  ir_per_request tonq-plvk "$trace_requests" dump
  read -r per short long trace <<<"$ir_result"
  echo "   tonq-plvk with the dump trace: $per Ir per request ($short and $long in all)," \
    "$trace trace bytes a request"
  [ "$trace" -gt 0 ] || fail "the dump trace wrote nothing"
  row "Ir a request, data-trace = dump" "$(thousands "$per")" "<= 40,000" "$(meets "$per" '<=' 40000)"
}

open_descriptors() { ls "/proc/$host_pid/fd" | wc -l; }
rss_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$host_pid/status"; }

idle_part() {
  local wanted=$((idle + 256)) soft hard held=$idle
  soft=$(ulimit -Sn) hard=$(ulimit -Hn)
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$wanted" ]; then
    held=$((hard - 256)) wanted=$hard
  fi
  local note="descriptor limit $soft, enough"
  if [ "$soft" != unlimited ] && [ "$soft" -lt "$wanted" ]; then
    ulimit -Sn "$wanted" && note="descriptor limit raised from $soft to $wanted for host and load"
  fi
  echo "5. idle conversations: $held connections that send nothing, tonq-plvk, $threads host" \
    "threads; $note"
  if [ "$held" -lt 100 ]; then
    echo "   skipped: the hard descriptor limit $hard is too low"
    row "idle conversation, host RSS" "skipped (ulimit -Hn $hard)" "<= 8 KiB" "-"
    return 0
  fi
  start_server tonq-plvk "$threads"
  sleep 0.3
  local fds_before rss_before fds rss_after
  fds_before=$(open_descriptors) rss_before=$(rss_kib)
  "${load_pin[@]}" "$load" --target "$target" --idle "$held" --seconds 8 --json >"$dir/idle.json" 2>&1 &
  idle_pid=$!
  for _ in $(seq 70); do
    fds=$(open_descriptors)
    [ $((fds - fds_before)) -ge "$held" ] && break
    sleep 0.1
  done
  sleep 0.5
  fds=$(open_descriptors) rss_after=$(rss_kib)
  wait "$idle_pid" || fail "plvk-load --idle failed: $(cat "$dir/idle.json")"
  idle_pid=
  stop_server
  local accepted=$((fds - fds_before)) per
  [ "$accepted" -gt 0 ] || fail "plvk-host accepted none of the idle connections"
  per=$(awk -v a="$rss_after" -v b="$rss_before" -v n="$accepted" 'BEGIN { printf "%.0f", (a - b) * 1024 / n }')
  echo "   VmRSS $rss_before KiB before, $rss_after KiB with $accepted conversations open:" \
    "$per bytes each"
  row "idle conversation, host RSS" "$(thousands "$per") bytes" "<= 8,192" "$(meets "$per" '<=' 8192)"
}

latency_part() {
  echo "6. latency: 32 connections, $threads host threads, $seconds s a run, sizes $sizes, $rounds rounds"
  local c=() f=() c50=() f50=() round
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      timed_run tonq-plvk "$threads" 32; c+=("$p99") c50+=("$p50")
      timed_run floor "$threads" 32; f+=("$p99") f50+=("$p50")
    else
      timed_run floor "$threads" 32; f+=("$p99") f50+=("$p50")
      timed_run tonq-plvk "$threads" 32; c+=("$p99") c50+=("$p50")
    fi
    echo "   round $round: p99 tonq-plvk ${c[-1]} us (p50 ${c50[-1]}), floor ${f[-1]} us (p50 ${f50[-1]})"
  done
  local cm fm
  cm=$(mean_of "${c[*]}") fm=$(mean_of "${f[*]}")
  echo "   mean p99: tonq-plvk $cm us, floor $fm us"
  row "p99, 32 connections, tonq-plvk" "$cm us" "<= $p99_before us (before)" \
    "$(meets "$cm" '<=' "$p99_before")"
  row "p99, 32 connections, floor" "$fm us" "-" "-"
}

# start_kv PIN...: plvk-kv-region on a free loopback port, run by the words
# given (taskset); sets kv_pid and kv_port.
start_kv() {
  "$@" "$kv_region" tcp:127.0.0.1:0 >"$scratch/kv.stdout" 2>"$scratch/kv.stderr" &
  kv_pid=$!
  said_port "$kv_pid" "$scratch/kv.stdout" \
    '^plvk-kv-region: listening on tcp:127\.0\.0\.1:\([0-9]*\)$' || fail "plvk-kv-region did not start"
  kv_port=$port_said
}

# stop_within NAME PID: PID must have lived through the runs and must end
# within 5 s of SIGTERM, its status then in end_status; fails naming NAME
# otherwise.
stop_within() {
  kill -0 "$2" 2>/dev/null || fail "$1 died during the part"
  end_within 50 "$2" || fail "$1 did not stop within 5 s of SIGTERM"
}

# The region must also stop with status 0.
stop_kv() {
  stop_within plvk-kv-region "$kv_pid"
  kv_pid=
  [ "$end_status" -eq 0 ] || fail "plvk-kv-region exited with status $end_status"
}

# HAProxy cannot say which port it took, so it gets one below Linux's
# default ephemeral range (32768 up), where neither port 0 nor plvk-load's
# connections land; start_haproxy tries again when one is taken all the same.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 12000))
    command -v ss >/dev/null || break
    [ -z "$(ss -Htln "sport = :$port")" ] && break
  done
  echo "$port"
}

# haproxy_config THREADS PORT: TCP mode, which gives each client connection
# a connection of its own to the kv region, or to haproxy_backend when set;
# with haproxy_tls set it terminates TLS with the certificate and key of
# make_certificate. No log, no stats socket; TLS settings left to HAProxy's
# defaults, as plvk-host's are left to OpenSSL's.
haproxy_backend='' haproxy_tls=
haproxy_config() {
  local most=$((4 * relay_connections + 1024))
  cat <<CONFIG
global
    nbthread $1
    maxconn $most

defaults
    mode tcp
    maxconn $most
    timeout connect 10s
    timeout client 300s
    timeout server 300s

frontend relay
    bind 127.0.0.1:$2${haproxy_tls:+ ssl crt $tls_pem}
    default_backend region

backend region
    server kv ${haproxy_backend:-127.0.0.1:$kv_port}
CONFIG
}

# Whether HAProxy, and not some other program, listens on port $1; without
# ss, whether a connect there is taken.
haproxy_listens() {
  if command -v ss >/dev/null; then
    ss -Htlnp "sport = :$1" | grep -q "pid=$haproxy_pid,"
  else
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

# start_haproxy THREADS PIN...: HAProxy in the foreground, run by the words
# PIN..., from a configuration it has accepted with -c; sets target.
start_haproxy() {
  local threads=$1 port
  shift
  dir=$(mktemp -d "$scratch/run-XXXXXX")
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    haproxy_config "$threads" "$port" >"$dir/haproxy.cfg"
    if ! "$haproxy" -c -f "$dir/haproxy.cfg" >"$dir/haproxy.check" 2>&1; then
      fail "$haproxy -c refused this configuration:
$(cat "$dir/haproxy.cfg")
--- haproxy -c said:
$(cat "$dir/haproxy.check")"
    fi
    "$@" "$haproxy" -db -f "$dir/haproxy.cfg" >"$dir/haproxy.stdout" 2>"$dir/haproxy.stderr" &
    haproxy_pid=$!
    for _ in $(seq 50); do
      if haproxy_listens "$port"; then
        target=127.0.0.1:$port
        return 0
      fi
      kill -0 "$haproxy_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$haproxy_pid" 2>/dev/null
    wait "$haproxy_pid" 2>/dev/null
    haproxy_pid=
    grep -q -i 'cannot bind' "$dir/haproxy.stderr" || fail "HAProxy did not start"
  done
  fail "HAProxy found no free port in 5 tries"
}

# SIGTERM stops HAProxy at once; it exits on the signal, so its status says
# nothing, but it must have lived through the run.
stop_haproxy() {
  stop_within HAProxy "$haproxy_pid"
  haproxy_pid=
}

# relay_run ROUTE WORKERS: sets rate, p50 and p99 of one timed kv run through
# ROUTE: straight, haproxy or plvk-host, the relay with WORKERS threads.
relay_run() {
  local route=$1 workers=$2 pin=("${relay1_pin[@]}") output
  [ "$workers" -gt 1 ] && pin=("${relay4_pin[@]}")
  case $route in
    straight) target=127.0.0.1:$kv_port ;;
    haproxy) start_haproxy "$workers" "${pin[@]}" ;;
    plvk-host)
      server_command=("${pin[@]}" "$host") region_backend=tcp:127.0.0.1:$kv_port
      start_server tonq-plvk "$workers"
      server_command=() region_backend=''
      ;;
  esac
  if ! output=$(timeout $((seconds + 60)) "${relay_load_pin[@]}" "$load" --target "$target" --region kv \
      --connections "$relay_connections" --seconds "$seconds" --sizes "$sizes" --pipeline "$pipeline" \
      --threads "$relay_load_threads" --json 2>&1); then
    note_gone
    fail "plvk-load failed through $(route_name "$route") ($(threads_text "$workers")): $output$gone"
  fi
  case $route in
    haproxy) stop_haproxy ;;
    plvk-host)
      stop_server
      region_threads=$(sed -n 's/.* plvk-host: \([0-9]*\) region threads started$/\1/p' "$dir/host.log")
      ;;
  esac
  kill -0 "$kv_pid" 2>/dev/null || fail "plvk-kv-region died during a run through $(route_name "$route")"
  rate=$(json_field requests_per_second "$output")
  p50=$(json_field p50 "$output")
  p99=$(json_field p99 "$output")
  if [ -z "$rate" ] || [ -z "$p99" ]; then
    fail "plvk-load gave no figures through $(route_name "$route"): $output"
  fi
}

# Sets gone to which of the relay and the region have exited, and how: what
# a load run that lost every connection at once needs to say. Not from a
# $(...) subshell, which cannot wait for them.
note_gone() {
  local item var pid status
  gone=
  for item in haproxy_pid:HAProxy host_pid:plvk-host kv_pid:plvk-kv-region floor_pid:plvk-floor-echo; do
    var=${item%%:*} pid=${!var}
    if [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null; then continue; fi
    wait "$pid" 2>/dev/null
    status=$?
    # Reaped: the number may now be another process's.
    printf -v "$var" ''
    gone+=$'\n'"${item#*:} (pid $pid) had exited with status $status"
    [ "$status" -gt 128 ] && gone+=" (SIG$(kill -l "$status"))"
  done
}

route_name() {
  case $1 in
    haproxy) echo HAProxy ;;
    *) echo "$1" ;;
  esac
}

threads_text() { if [ "$1" -eq 1 ]; then echo "1 thread"; else echo "$1 threads"; fi; }

relay_part() {
  local routes=(straight haproxy plvk-host) note=
  if [ -z "$haproxy" ]; then
    routes=(straight plvk-host)
    note="; the HAProxy route skipped: haproxy is not installed (apt-get install haproxy)"
  fi
  echo "7. relay: plvk-load --region kv, $relay_connections connections, sizes $sizes, pipeline" \
    "$pipeline, $seconds s a run, $rounds rounds a thread count, the routes in turn;" \
    "$relay_placement; $relay_load_threads plvk-load threads$note"
  # One region process for the part, so that every route of every round meets
  # the same one; its stores are per connection, so no run leaves anything to
  # the next.
  start_kv "${kv_pin[@]}"
  local workers round i route count=${#routes[@]} line text
  local -A rates p99s rate_of p99_of
  region_threads=
  for workers in 1 4; do
    rates=() p99s=()
    text=$(threads_text "$workers")
    for round in $(seq "$rounds"); do
      line="   $text, round $round:"
      for i in $(seq 0 $((count - 1))); do
        route=${routes[(round - 1 + i) % count]}
        relay_run "$route" "$workers"
        rates[$route]+="$rate " p99s[$route]+="$p99 "
        line+=" $(route_name "$route") $rate (p99 $p99 us),"
      done
      echo "${line%,} requests/s"
    done
    line="   $text, means:"
    for route in "${routes[@]}"; do
      rate_of[$route,$workers]=$(mean_of "${rates[$route]}")
      p99_of[$route,$workers]=$(mean_of "${p99s[$route]}")
      line+=" $(route_name "$route") ${rate_of[$route,$workers]} (p99 ${p99_of[$route,$workers]} us),"
    done
    line="${line%,} requests/s"
    [ -n "$region_threads" ] && line+="; plvk-host had $region_threads region threads"
    echo "$line"
  done
  stop_kv
  local r hp hr sr
  for workers in 1 4; do
    text=$(threads_text "$workers")
    hr=${rate_of[plvk-host,$workers]} sr=${rate_of[straight,$workers]}
    if [ -n "${rate_of[haproxy,$workers]:-}" ]; then
      hp=${rate_of[haproxy,$workers]}
      r=$(ratio "$hr" "$hp")
      echo "   $text: plvk-host / HAProxy $r"
      row "relay plvk-host / HAProxy, $text" "$r ($(thousands "$hr") / $(thousands "$hp") req/s)" \
        ">= 1.00" "$(meets "$r" '>=' 1)"
    else
      row "relay plvk-host / HAProxy, $text" "skipped (no haproxy)" ">= 1.00" "-"
    fi
    r=$(ratio "$hr" "$sr")
    echo "   $text: plvk-host / straight $r"
    if [ "$workers" -eq 4 ]; then
      row "relay plvk-host / straight, $text" "$r ($(thousands "$hr") / $(thousands "$sr") req/s)" \
        ">= 0.60" "$(meets "$r" '>=' 0.6)"
    else
      row "relay plvk-host / straight, $text" "$r ($(thousands "$hr") / $(thousands "$sr") req/s)" "-" "-"
    fi
  done
  for workers in 1 4; do
    text=$(threads_text "$workers")
    if [ -n "${p99_of[haproxy,$workers]:-}" ]; then
      local figure="plvk-host ${p99_of[plvk-host,$workers]} us, HAProxy ${p99_of[haproxy,$workers]} us"
      if [ "$workers" -eq 4 ]; then
        row "relay p99, $relay_connections connections, $text" "$figure" "plvk-host <= HAProxy" \
          "$(meets "${p99_of[plvk-host,$workers]}" '<=' "${p99_of[haproxy,$workers]}")"
      else
        row "relay p99, $relay_connections connections, $text" "$figure" "-" "-"
      fi
    else
      row "relay p99, $relay_connections connections, $text" \
        "plvk-host ${p99_of[plvk-host,$workers]} us; HAProxy skipped" \
        "$([ "$workers" -eq 4 ] && echo "plvk-host <= HAProxy" || echo -)" "-"
    fi
  done
}

relay_ir_part() {
  have_valgrind "8. relay instructions" "Ir a relayed request, host + tonq-plvk" "<= 2x echo" ||
    return 0
  local echo=$echo_ir source="part 3 of this run" from="part 3"
  if [ -z "$echo" ]; then
    echo=$echo_ir_before source="PLVK_COMPARE_ECHO_IR, from bench/E2E_RESULTS.md" from="E2E_RESULTS.md"
  fi
  echo "8. relay instructions: as part 3, plvk-host relaying to plvk-kv-region (--region kv)," \
    "host and load on one CPU, the region outside valgrind on others, ($((2 * relay_ir_requests)) -" \
    "$relay_ir_requests) requests a connection"
  # A region on the host's CPU answers sooner or later as the scheduler
  # pleases, and the host's count with it (0.5% apart from run to run); on
  # CPUs of its own it answers at once, and the count repeats to about 0.1%.
  start_kv "${kv_pin[@]}"
  region_backend=tcp:127.0.0.1:$kv_port load_region=kv
  ir_per_request tonq-plvk "$relay_ir_requests"
  region_backend='' load_region='echo'
  stop_kv
  local per short long r _
  read -r per short long _ <<<"$ir_result"
  r=$(ratio "$per" "$echo")
  echo "   plvk-host relaying: $per Ir per request ($short and $long in all);" \
    "the echo path $echo ($source): x$r"
  row "Ir a relayed request, host + tonq-plvk" \
    "$(thousands "$per") (x$r the echo path's $(thousands "$echo"), $from)" "<= 2x echo" "$(meets "$r" '<=' 2)"
}

# make_certificate: a self-signed P-256 certificate for localhost in
# $scratch/tls, once a run, in tls_cert and tls_key (mode 0600: the host
# refuses a key others may read), and both in one file, tls_pem, for HAProxy.
# Both servers present it, so both sign with the same key and curve.
tls_cert='' tls_key='' tls_pem=''
make_certificate() {
  [ -n "$tls_cert" ] && return 0
  command -v openssl >/dev/null || fail "openssl is missing (apt-get install openssl)"
  local at=$scratch/tls
  mkdir -p "$at"
  if ! (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj /CN=localhost -keyout "$at/key.pem" -out "$at/cert.pem") >"$at/openssl.log" 2>&1; then
    fail "openssl did not make a certificate: $(cat "$at/openssl.log")"
  fi
  (umask 077 && cat "$at/cert.pem" "$at/key.pem" >"$at/haproxy.pem")
  tls_cert=$at/cert.pem tls_key=$at/key.pem tls_pem=$at/haproxy.pem
}

# tls_echo_run ROUTE: sets rate and p99 of one timed plvk-load run, sizes
# 1024, against a plvk-host with both listeners, on its plain one (ROUTE
# plain) or its TLS one (tls), the certificate verified.
tls_echo_run() {
  local route=$1 output to tls_options=()
  server_tls=yes
  start_server tonq-plvk "$threads"
  server_tls=
  to=$target
  [ "$route" = tls ] && to=$tls_target tls_options=(--tls --ca "$tls_cert")
  [ -n "$to" ] || fail "plvk-host did not say where it listens for TLS"
  if ! output=$(timeout $((seconds + 60)) "${load_pin[@]}" "$load" --target "$to" "${tls_options[@]}" \
      --connections "$connections" --seconds "$seconds" --sizes 1024 --pipeline "$pipeline" \
      --threads "$load_threads" --json 2>&1); then
    fail "plvk-load failed on the $route route: $output"
  fi
  stop_server
  rate=$(json_field requests_per_second "$output")
  p99=$(json_field p99 "$output")
  [ -n "$rate" ] || fail "plvk-load gave no figures on the $route route: $output"
}

tls_echo_part() {
  make_certificate
  echo "9. TLS echo: plvk-host + tonq-plvk with a plain and a [TLS] listener, $threads host threads," \
    "$connections connections, sizes 1024, pipeline $pipeline, $seconds s a run, $rounds rounds," \
    "the routes in turn; $placement"
  local round plain=() tls=() plain99=() tls99=()
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      tls_echo_run plain; plain+=("$rate") plain99+=("$p99")
      tls_echo_run tls; tls+=("$rate") tls99+=("$p99")
    else
      tls_echo_run tls; tls+=("$rate") tls99+=("$p99")
      tls_echo_run plain; plain+=("$rate") plain99+=("$p99")
    fi
    echo "   round $round: plain ${plain[-1]} (p99 ${plain99[-1]} us), TLS ${tls[-1]}" \
      "(p99 ${tls99[-1]} us) requests/s"
  done
  local pm tm r
  pm=$(mean_of "${plain[*]}") tm=$(mean_of "${tls[*]}")
  r=$(ratio "$tm" "$pm")
  echo "   means: plain $pm (p99 $(mean_of "${plain99[*]}") us), TLS $tm (p99 $(mean_of "${tls99[*]}") us)" \
    "requests/s; TLS / plain $r"
  row "TLS / plain echo, $threads threads, 1024 bytes" "$r ($(thousands "$tm") / $(thousands "$pm") req/s)" \
    ">= 0.70" "$(meets "$r" '>=' 0.7)"
}

# start_floor PIN...: plvk-floor-echo, 4 threads, on a free loopback port,
# run by the words given (taskset); sets floor_pid and floor_port.
start_floor() {
  "$@" "$floor" --listen 127.0.0.1:0 --threads 4 >"$scratch/floor.stdout" 2>"$scratch/floor.stderr" &
  floor_pid=$!
  said_port "$floor_pid" "$scratch/floor.stdout" \
    '^plvk-floor-echo: listening on 127\.0\.0\.1:\([0-9]*\)$' || fail "plvk-floor-echo did not start"
  floor_port=$port_said
}

stop_floor() {
  stop_within plvk-floor-echo "$floor_pid"
  floor_pid=
  [ "$end_status" -eq 0 ] || fail "plvk-floor-echo exited with status $end_status"
}

# tls_parameters ADDRESS: what an OpenSSL client with its defaults, as
# plvk-load's context has them, negotiates with the server at ADDRESS, on
# one line: protocol, cipher suite, signature, key exchange group, the
# session tickets sent after the handshake (read for 0.3 s), and whether the
# certificate verified against the one made here (no other does).
tls_parameters() {
  (sleep 0.3) | timeout 10 openssl s_client -connect "$1" -servername localhost -CAfile "$tls_cert" \
    -verify_return_error -msg 2>&1 | awk '
    /^New, / { sub(/^New, /, ""); split($0, x, ", Cipher is "); p = x[1]; c = x[2] }
    /^Peer signature type:/ { s = $4 } /^Peer signing digest:/ { h = $4 }
    /^Server Temp Key:/ { sub(/^Server Temp Key: /, ""); k = $0 }
    /^Verification: OK$/ { v = "verified" } /NewSessionTicket$/ { t++ }
    END { printf "%s, %s, %s %s, %s, %d session tickets, certificate %s\n", p, c, s, h, k, t,
      (v == "" ? "not verified" : v) }'
}

# handshake_run ROUTE: sets rate (new TLS connections a second, one request
# each) of one timed plvk-load --connection-per-request run against ROUTE:
# plvk-host (one worker thread) or haproxy (nbthread 1), either on the one
# relay CPU; busy to the share of that CPU the server used (a server short
# of 100% is not the limit: the load is); in the first round also what TLS
# the route negotiates, in said[ROUTE] of handshake_part.
handshake_run() {
  local route=$1 output to opened spent server before after
  case $route in
    plvk-host)
      server_command=("${relay1_pin[@]}" "$host") server_tls=yes
      start_server tonq-plvk 1
      server_command=() server_tls=
      to=$tls_target
      [ -n "$to" ] || fail "plvk-host did not say where it listens for TLS"
      ;;
    haproxy)
      haproxy_backend=127.0.0.1:$floor_port haproxy_tls=yes
      start_haproxy 1 "${relay1_pin[@]}"
      haproxy_backend='' haproxy_tls=''
      to=$target
      ;;
  esac
  [ -z "${said[$route]:-}" ] && said[$route]=$(tls_parameters "$to")
  server=$host_pid
  [ "$route" = haproxy ] && server=$haproxy_pid
  before=$(ticks_of "$server")
  if ! output=$(timeout $((seconds + 60)) "${relay_load_pin[@]}" "$load" --target "$to" --tls \
      --ca "$tls_cert" --connection-per-request --connections "$connections" --seconds "$seconds" \
      --sizes 0 --threads "$relay_load_threads" --json 2>&1); then
    note_gone
    fail "plvk-load --connection-per-request failed against $(route_name "$route"): $output$gone"
  fi
  after=$(ticks_of "$server")
  case $route in
    plvk-host) stop_server ;;
    haproxy) stop_haproxy ;;
  esac
  [ "$route" = haproxy ] && ! kill -0 "$floor_pid" 2>/dev/null && fail "plvk-floor-echo died during a run"
  opened=$(json_field opened "$output") spent=$(json_field seconds "$output")
  [ -n "$opened" ] && [ -n "$spent" ] || fail "plvk-load gave no figures against $route: $output"
  rate=$(awk -v n="$opened" -v s="$spent" 'BEGIN { printf "%.1f", (s > 0 ? n / s : 0) }')
  busy=$(awk -v t=$((after - before)) -v hz="$clock_tick" -v s="$spent" \
    'BEGIN { printf "%.0f", (s > 0 ? 100 * t / hz / s : 0) }')
}

handshake_part() {
  make_certificate
  local routes=(plvk-host haproxy) note=
  if [ -z "$haproxy" ]; then
    routes=(plvk-host)
    note="; the HAProxy route skipped: haproxy is not installed (apt-get install haproxy)"
  fi
  # Behind HAProxy the floor, not plvk-host's plain listener: it does the
  # least a server can for a request, so HAProxy's figure is its own TLS
  # and relaying, not another server's cost; and it is on CPUs of its own.
  echo "10. TLS handshakes: plvk-load --tls --connection-per-request, $connections connections," \
    "sizes 0, $seconds s a run, $rounds rounds, the routes in turn: plvk-host + tonq-plvk, 1 worker" \
    "thread, on CPU ${relay1_cpus:-any}; HAProxy, nbthread 1, on the same CPU, TCP mode to" \
    "plvk-floor-echo on ${kv_cpus:-any}; plvk-load on ${relay_load_cpus:-any}," \
    "$relay_load_threads threads$note"
  [ -n "$haproxy" ] && start_floor "${kv_pin[@]}"
  local round i route count=${#routes[@]} line
  local -A rates said
  for round in $(seq "$rounds"); do
    line="   round $round:"
    for i in $(seq 0 $((count - 1))); do
      route=${routes[(round - 1 + i) % count]}
      handshake_run "$route"
      rates[$route]+="$rate "
      line+=" $(route_name "$route") $rate (CPU $busy%),"
    done
    echo "${line%,} connections/s"
  done
  [ -n "$haproxy" ] && stop_floor
  local hm r same
  hm=$(mean_of "${rates[plvk-host]}")
  echo "   TLS with plvk-host: ${said[plvk-host]}"
  if [ -z "$haproxy" ]; then
    echo "   means: plvk-host $hm connections/s"
    row "TLS handshakes, plvk-host / HAProxy, 1 thread" "skipped (no haproxy; plvk-host $(thousands "$hm")/s)" \
      ">= 0.90" "-"
    return 0
  fi
  local pm
  pm=$(mean_of "${rates[haproxy]}")
  r=$(ratio "$hm" "$pm")
  echo "   TLS with HAProxy:   ${said[haproxy]}"
  same=no
  [ "${said[plvk-host]}" = "${said[haproxy]}" ] && [[ ${said[plvk-host]} == "TLSv1.3, "*" verified" ]] && same=yes
  echo "   the same settings on both sides: $same (one certificate and key, OpenSSL's default" \
    "groups and suites on both servers; plvk-load and openssl s_client offer OpenSSL's defaults to both)"
  echo "   means: plvk-host $hm, HAProxy $pm connections/s; plvk-host / HAProxy $r"
  row "TLS handshakes, plvk-host / HAProxy, 1 thread" "$r ($(thousands "$hm") / $(thousands "$pm") conn/s)" \
    ">= 0.90" "$(meets "$r" '>=' 0.9)"
  row "TLS settings, plvk-host and HAProxy" "${said[plvk-host]}" "the same on both" "$same"
}

# One timed run with the access log as server_access says; with it on, sets
# on_note to the request lines it wrote against the requests answered, and
# lets the file go.
access_run() {
  local access_lines
  timed_run tonq-plvk "$threads" "$connections"
  [ -z "$server_access" ] && return 0
  [ -s "$dir/access.log" ] || fail "the access log of the run is empty"
  if [ "$server_access" = json ]; then
    access_lines=$(grep -c '"type":"request"' "$dir/access.log")
  else
    access_lines=$(grep -c '^[^ ]* request ' "$dir/access.log")
  fi
  rm -f "$dir/access.log"
  on_note="$access_lines request lines for $run_answered replies plvk-load counted"
}

access_part() {
  echo "11. access log: tonq-plvk, $threads host threads, $connections connections, sizes $sizes," \
    "$seconds s a run, $rounds rounds; the access log off and on ($access_format, to a file) in turn"
  local off=() on=() offc=() onc=() round on_note
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      server_access=; access_run; off+=("$rate") offc+=("$cpu")
      server_access=$access_format; access_run; on+=("$rate") onc+=("$cpu")
    else
      server_access=$access_format; access_run; on+=("$rate") onc+=("$cpu")
      server_access=; access_run; off+=("$rate") offc+=("$cpu")
    fi
    server_access=
    echo "   round $round: off ${off[-1]} (${offc[-1]} us CPU a request), on ${on[-1]}" \
      "(${onc[-1]} us) requests/s; $on_note"
  done
  local om nm r ocm ncm
  om=$(mean_of "${off[*]}") nm=$(mean_of "${on[*]}")
  ocm=$(mean_of "${offc[*]}") ncm=$(mean_of "${onc[*]}")
  r=$(ratio "$nm" "$om")
  echo "   means: off $om, on $nm requests/s; on / off $r; CPU a request (writer thread" \
    "included): off $ocm us, on $ncm us"
  row "CPU a request, access log off / on" "$ocm us / $ncm us" "-" "-"
  row "echo, access log on / off" "$r ($(thousands "$nm") / $(thousands "$om") req/s)" ">= 0.95" \
    "$(meets "$r" '>=' 0.95)"
  have_valgrind "   access-log instructions" "Ir a request, access log on" "-" || return 0
  local off_ir=$echo_ir from="part 3 of this run" per short long _
  if [ -z "$off_ir" ]; then
    ir_per_request tonq-plvk "$ir_requests"
    read -r off_ir _ <<<"$ir_result"
    from="counted here"
  fi
  server_access=$access_format
  ir_per_request tonq-plvk "$ir_requests"
  server_access=
  read -r per short long _ <<<"$ir_result"
  echo "   callgrind, 1 worker thread: $per Ir per request with the access log on ($short and" \
    "$long in all), $off_ir with it off ($from):" \
    "$(awk -v a="$per" -v b="$off_ir" 'BEGIN { printf "%+.1f Ir, x%.3f", a - b, a / b }')"
  row "Ir a request, access log on" \
    "$(thousands "$per") ($(awk -v a="$per" -v b="$off_ir" 'BEGIN { printf "%+.0f", a - b }') on $(thousands "$off_ir"))" \
    "-" "-"
}

# Parts 12 to 16: plvk-host on epoll and on io_uring.
# shellcheck source=compare_io.sh
. "$here/compare_io.sh"

echo "compare.sh: $(nproc) cores; $placement; $load_threads plvk-load threads"
for part in $(seq 16); do
  [[ $selected == *" $part "* ]] || continue
  if [ $((SECONDS - started)) -ge "$limit" ]; then
    echo "$part. skipped: the run has taken $((SECONDS - started)) s, over PLVK_COMPARE_LIMIT ($limit)"
    continue
  fi
  case $part in
    1) floor_part ;;
    2) connector_part ;;
    3) instructions_part ;;
    4) trace_part ;;
    5) idle_part ;;
    6) latency_part ;;
    7) relay_part ;;
    8) relay_ir_part ;;
    9) tls_echo_part ;;
    10) handshake_part ;;
    11) access_part ;;
    12) io_echo_part ;;
    13) io_relay_part ;;
    14) io_count_part ;;
    15) io_tls_part ;;
    16) io_memory_part ;;
  esac
done

echo
echo "summary ($((SECONDS - started)) s)"
{
  echo "measure|figure|goal|met"
  echo "---|---|---|---"
  printf '%s\n' "${summary[@]}"
} | awk -F'|' '{ for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END { for (r = 1; r <= NR; r++) { line = ""
    for (i = 1; i <= 4; i++) line = line sprintf("%-*s", w[i] + 2, cell[r, i]); sub(/ +$/, "", line); print line } }'
exit 0
