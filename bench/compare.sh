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
# Parts 3 and 4 need valgrind and are skipped without it. A summary table of
# every goal ends the run.
#   bench/compare.sh [BUILD_DIR]     default: build/release
# Environment: PLVK_COMPARE_PARTS (123456: which parts to run),
# PLVK_COMPARE_ROUNDS (3, parts 1, 2 and 6), PLVK_COMPARE_SECONDS (3 a run),
# PLVK_COMPARE_SIZES (0,64,1024,65536), PLVK_COMPARE_PIPELINE (1),
# PLVK_COMPARE_FLOOR_CONNECTIONS (128, part 1), PLVK_COMPARE_CONNECTIONS
# (64, part 2), PLVK_COMPARE_THREADS (4 host worker threads, parts 2 and 5),
# PLVK_COMPARE_IR_REQUESTS (5000 a connection, part 3),
# PLVK_COMPARE_IR_CONNECTIONS (1; more let the reactor's batching vary),
# PLVK_COMPARE_TRACE_REQUESTS (1000, part 4), PLVK_COMPARE_IDLE (2000, part 5),
# PLVK_COMPARE_P99_BEFORE (333.1 microseconds: tonq-plvk's p99 in part 6
# before the host rework, bench/E2E_RESULTS.md; the figure not to exceed), PLVK_COMPARE_LIMIT (900: seconds
# after which the parts not yet started are skipped).
set -u

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
parts=${PLVK_COMPARE_PARTS:-123456}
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
limit=${PLVK_COMPARE_LIMIT:-900}

host=$build/plvk-host/plvk-host
floor=$build/bench/plvk-floor-echo
load=$build/tools/plvk-load
connector=$build/connector/libtonq-plvk.so
passthrough=$build/bench/libplvk-passthrough.so
for file in "$host" "$floor" "$load" "$connector" "$passthrough"; do
  if [ ! -e "$file" ]; then
    echo "compare.sh: $file is missing; build the tree first (cmake --build $build)" >&2
    exit 2
  fi
done
for check in "ROUNDS $rounds 2 50" "SECONDS $seconds 1 60" "FLOOR_CONNECTIONS $floor_connections 1 10000" \
    "CONNECTIONS $connections 1 10000" "THREADS $threads 1 1024" "IR_REQUESTS $ir_requests 100 100000" \
    "IR_CONNECTIONS $ir_connections 1 64" "TRACE_REQUESTS $trace_requests 100 100000" \
    "IDLE $idle 1 10000" "PIPELINE $pipeline 1 256" "LIMIT $limit 60 86400"; do
  set -- $check
  if ! [ "$2" -ge "$3" ] 2>/dev/null || [ "$2" -gt "$4" ]; then
    echo "compare.sh: PLVK_COMPARE_$1 must be a number from $3 to $4" >&2
    exit 2
  fi
done
if ! awk -v x="$p99_before" 'BEGIN { exit !(x + 0 > 0) }'; then
  echo "compare.sh: PLVK_COMPARE_P99_BEFORE must be a positive number of microseconds" >&2
  exit 2
fi

. "$here/host_control.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/plvk-compare-XXXXXX")
host_pid= idle_pid=
cleanup() {
  [ -n "$idle_pid" ] && kill -KILL "$idle_pid" 2>/dev/null
  [ -n "$host_pid" ] && kill -KILL "$host_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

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

started=$SECONDS
clock_tick=$(getconf CLK_TCK)
summary=()
# row MEASURE FIGURE GOAL MET: one line of the summary table.
row() { summary+=("$1|$2|$3|$4"); }

# Also from the subshells of $(...), which do not run the EXIT trap.
fail() {
  echo "compare.sh: $*" >&2
  for file in host.stderr host.log; do
    [ -s "$dir/$file" ] && { echo "--- $file (last 20 lines)" >&2; tail -n 20 "$dir/$file" >&2; }
  done
  [ -n "$host_pid" ] && kill -KILL "$host_pid" 2>/dev/null
  exit 1
}

# start_server KIND WORKERS [TRACE]: KIND floor, tonq-plvk or plvk-passthrough,
# on the server CPUs, or run by the words of server_command when it has some
# (callgrind); TRACE dump turns on the connector's data trace into
# $dir/trace.log.
server_command=()
start_server() {
  local kind=$1 workers=$2 trace=${3:-} module=$connector run=("${server_pin[@]}" "$host")
  dir=$(mktemp -d "$scratch/run-XXXXXX")
  log=
  if [ "$kind" = floor ]; then
    start_host 100 "${server_pin[@]}" "$floor" --listen 127.0.0.1:0 --threads "$workers" ||
      fail "plvk-floor-echo did not start"
    return
  fi
  [ "$kind" = plvk-passthrough ] && module=$passthrough
  log=$dir/host.log
  printf '[Host]\nlog = %s\ntrace-output = %s/host-trace.log\n[Operation]\ntimeout = 60\n' \
    "$log" "$dir" >"$dir/host.ini"
  [ "$trace" = dump ] &&
    printf '[Trace]\ntrace = yes\ndata-trace = dump\nfile = %s/trace.log\n' "$dir" >>"$dir/host.ini"
  [ ${#server_command[@]} -gt 0 ] && run=("${server_command[@]}")
  start_host 300 "${run[@]}" --config "$dir/host.ini" \
    --listen 127.0.0.1:0 --threads "$workers" --module "$module" || fail "plvk-host ($kind) did not start"
}

stop_server() {
  stop_host 600 "$log" || fail "$stop_fault"
}

cpu_ticks() {
  sed 's/.*) //' "/proc/$host_pid/stat" | awk '{ print $12 + $13 }'
}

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

# ir_of_run MODULE REQUESTS [TRACE]: "IR TRACE_BYTES", the total Ir of
# plvk-host with the module over a counted plvk-load run, host and load on one
# CPU, and the size of the trace file it wrote.
ir_of_run() {
  local kind=$1 requests=$2 trace=${3:-} out=$scratch/callgrind.out output trace_bytes=0
  rm -f "$out"
  server_command=("${one_pin[@]}" valgrind --tool=callgrind --trace-children=no
    "--callgrind-out-file=$out" "$host")
  start_server "$kind" 1 "$trace"
  server_command=()
  if ! output=$(timeout 600 "${one_pin[@]}" "$load" --target "$target" --connections "$ir_connections" \
      --requests "$requests" --sizes 0,64,1024 --threads 1 --json 2>&1); then
    fail "callgrind run failed ($kind): $output"
  fi
  stop_server
  [ -f "$dir/trace.log" ] && trace_bytes=$(stat -c %s "$dir/trace.log")
  echo "$(sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$out" | head -n 1) $trace_bytes"
}

# ir_per_request KIND REQUESTS [TRACE]: "IR SHORT LONG TRACE": the Ir of one
# extra request, from counted runs of REQUESTS and twice as many a
# connection, both totals, and the trace bytes of one extra request.
ir_per_request() {
  local short long short_trace long_trace
  read -r short short_trace <<<"$(ir_of_run "$1" "$2" "${3:-}")" || exit 1
  read -r long long_trace <<<"$(ir_of_run "$1" $((2 * $2)) "${3:-}")" || exit 1
  [ -n "$short" ] && [ -n "$long" ] || exit 1
  awk -v a="$long" -v b="$short" -v n=$((ir_connections * $2)) -v t=$((long_trace - short_trace)) \
    'BEGIN { printf "%.1f %s %s %.0f\n", (a - b) / n, b, a, t / n }'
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
  local name result per short long _
  declare -A ir
  for name in tonq-plvk plvk-passthrough; do
    result=$(ir_per_request "$name" "$ir_requests") || exit 1
    read -r per short long _ <<<"$result"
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
}

trace_part() {
  have_valgrind "4. data trace" "Ir a request, data-trace = dump" "<= 40,000" || return 0
  echo "4. data trace: as part 3 with trace = yes, data-trace = dump, ($((2 * trace_requests)) -" \
    "$trace_requests) requests a connection"
  local result per short long trace
  result=$(ir_per_request tonq-plvk "$trace_requests" dump) || exit 1
  read -r per short long trace <<<"$result"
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

echo "compare.sh: $(nproc) cores; $placement; $load_threads plvk-load threads"
for part in 1 2 3 4 5 6; do
  [[ $parts == *$part* ]] || continue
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
