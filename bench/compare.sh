#!/usr/bin/env bash
# The connector's end-to-end cost: plvk-load against plvk-host with tonq-plvk
# and with plvk-passthrough, same settings for both.
#  1. Throughput: ROUNDS rounds, each one run of either module, the order
#     swapped every round so that drift of a shared machine falls on both;
#     mean, spread and the per-round ratio.
#  2. Instructions: callgrind's Ir per request of plvk-host and the module
#     (one worker thread, a counted plvk-load run at two lengths, the
#     difference divided by the extra requests, so start and stop cancel out).
#     Repeatable to a fraction of a percent; skipped without valgrind.
#  3. The host at 1, 2 and 4 worker threads, both modules, two rounds each.
#   bench/compare.sh [BUILD_DIR]     default: build/release
# Environment: PLVK_COMPARE_ROUNDS (6), PLVK_COMPARE_SECONDS (5),
# PLVK_COMPARE_CONNECTIONS (64), PLVK_COMPARE_SIZES (0,64,1024,65536),
# PLVK_COMPARE_PIPELINE (1), PLVK_COMPARE_THREADS (4, host worker threads in
# part 1), PLVK_COMPARE_IR_REQUESTS (5000 a connection) and
# PLVK_COMPARE_IR_CONNECTIONS (1; more let the reactor's batching vary),
# PLVK_COMPARE_PARTS (123: which parts to run).
set -u

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
rounds=${PLVK_COMPARE_ROUNDS:-6}
seconds=${PLVK_COMPARE_SECONDS:-5}
connections=${PLVK_COMPARE_CONNECTIONS:-64}
sizes=${PLVK_COMPARE_SIZES:-0,64,1024,65536}
pipeline=${PLVK_COMPARE_PIPELINE:-1}
threads=${PLVK_COMPARE_THREADS:-4}
ir_requests=${PLVK_COMPARE_IR_REQUESTS:-5000}
ir_connections=${PLVK_COMPARE_IR_CONNECTIONS:-1}
parts=${PLVK_COMPARE_PARTS:-123}

host=$build/devhost/plvk-host
load=$build/bench/plvk-load
connector=$build/connector/libtonq-plvk.so
passthrough=$build/bench/libplvk-passthrough.so
for file in "$host" "$load" "$connector" "$passthrough"; do
  if [ ! -e "$file" ]; then
    echo "compare.sh: $file is missing; build the tree first (cmake --build $build)" >&2
    exit 2
  fi
done
for pair in "ROUNDS $rounds 2 50" "SECONDS $seconds 1 60" "IR_REQUESTS $ir_requests 100 100000" \
    "IR_CONNECTIONS $ir_connections 1 64"; do
  set -- $pair
  if ! [ "$2" -ge "$3" ] 2>/dev/null || [ "$2" -gt "$4" ]; then
    echo "compare.sh: PLVK_COMPARE_$1 must be a number from $3 to $4" >&2
    exit 2
  fi
done

# Host and load share one CPU in the instruction runs, so that each hands over
# to the other at the same points in every run and the count repeats.
pin=
command -v taskset >/dev/null && pin="taskset -c $(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/plvk-compare-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Requests per second of one run; stops the script when the run failed.
rate_of_run() {
  local module=$1 workers=$2 output
  if ! output=$(timeout $((seconds + 60)) "$here/with_host.sh" "$host" "$module" "$workers" \
      "$load" --connections "$connections" --seconds "$seconds" --sizes "$sizes" \
      --pipeline "$pipeline" --json); then
    echo "compare.sh: run failed ($module, $workers threads): $output" >&2
    exit 1
  fi
  sed -n 's/.*"requests_per_second": \([0-9.]*\).*/\1/p' <<<"$output"
}

# "mean sd min max" of the numbers given.
stats_of() {
  awk 'BEGIN { n = 0 } { for (i = 1; i <= NF; i++) { x[++n] = $i; s += $i } } END {
    m = s / n; for (i = 1; i <= n; i++) v += (x[i] - m) ^ 2
    sd = n > 1 ? sqrt(v / (n - 1)) : 0; lo = x[1]; hi = x[1]
    for (i = 1; i <= n; i++) { if (x[i] < lo) lo = x[i]; if (x[i] > hi) hi = x[i] }
    printf "%.1f %.1f %.1f %.1f\n", m, sd, lo, hi }' <<<"$*"
}

throughput() {
  echo "1. throughput: $rounds rounds, $connections connections, $seconds s a run, sizes $sizes," \
    "pipeline $pipeline, $threads host threads"
  local c=() p=() r=() round rate_c rate_p
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      rate_c=$(rate_of_run "$connector" "$threads") || exit 1
      rate_p=$(rate_of_run "$passthrough" "$threads") || exit 1
    else
      rate_p=$(rate_of_run "$passthrough" "$threads") || exit 1
      rate_c=$(rate_of_run "$connector" "$threads") || exit 1
    fi
    c+=("$rate_c") p+=("$rate_p")
    r+=("$(awk -v a="$rate_c" -v b="$rate_p" 'BEGIN { printf "%.4f", a / b }')")
    echo "   round $round: tonq-plvk $rate_c, plvk-passthrough $rate_p requests/s, ratio ${r[-1]}"
  done
  read -r cm cs clo chi <<<"$(stats_of "${c[*]}")"
  read -r pm ps plo phi <<<"$(stats_of "${p[*]}")"
  echo "   tonq-plvk        mean $cm sd $cs (min $clo, max $chi) requests/s"
  echo "   plvk-passthrough mean $pm sd $ps (min $plo, max $phi) requests/s"
  awk -v c="$cm" -v p="$pm" -v r="${r[*]}" 'BEGIN {
    n = split(r, x, " "); for (i = 1; i <= n; i++) s += x[i]; m = s / n
    for (i = 1; i <= n; i++) v += (x[i] - m) ^ 2; sd = sqrt(v / (n - 1))
    printf "   ratio of means %.3f; per-round ratio mean %.3f sd %.3f, about +-%.3f at 95%%\n",
      c / p, m, sd, 2 * sd / sqrt(n) }'
}

# Total Ir of plvk-host with the module over a counted plvk-load run.
ir_of_run() {
  local module=$1 requests=$2 out=$scratch/callgrind.out wrapper=$scratch/host-under-callgrind output
  rm -f "$out"
  printf '#!/bin/sh\nexec valgrind --tool=callgrind --trace-children=no --callgrind-out-file=%s %s "$@"\n' \
    "$out" "$host" >"$wrapper"
  chmod +x "$wrapper"
  if ! output=$(timeout 600 $pin "$here/with_host.sh" "$wrapper" "$module" 1 "$load" --connections "$ir_connections" \
      --requests "$requests" --sizes 0,64,1024 --threads 1 --json 2>&1); then
    echo "compare.sh: callgrind run failed ($module): $output" >&2
    exit 1
  fi
  sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$out" | head -n 1
}

instructions() {
  if ! command -v valgrind >/dev/null; then
    echo "2. instructions: skipped, valgrind is not installed (apt-get install valgrind)"
    return
  fi
  local long=$((2 * ir_requests)) extra=$((ir_connections * ir_requests)) module name short_ir long_ir
  echo "2. instructions: callgrind Ir of plvk-host and module, 1 worker thread, $ir_connections connections," \
    "sizes 0,64,1024, ($long - $ir_requests) requests a connection"
  declare -A per
  for name in tonq-plvk plvk-passthrough; do
    module=$connector
    [ "$name" = plvk-passthrough ] && module=$passthrough
    short_ir=$(ir_of_run "$module" "$ir_requests") || exit 1
    long_ir=$(ir_of_run "$module" "$long") || exit 1
    per[$name]=$(awk -v a="$long_ir" -v b="$short_ir" -v n="$extra" 'BEGIN { printf "%.1f", (a - b) / n }')
    echo "   $name: ${per[$name]} Ir per request ($short_ir and $long_ir in all)"
  done
  awk -v c="${per[tonq-plvk]}" -v p="${per[plvk-passthrough]}" \
    'BEGIN { printf "   Ir ratio tonq-plvk / plvk-passthrough %.4f (%+.1f Ir per request)\n", c / p, c - p }'
}

by_threads() {
  echo "3. the host at 1, 2 and 4 worker threads: mean of 2 rounds, $seconds s a run"
  local workers a b c1 c2 p1 p2
  for workers in 1 2 4; do
    c1=$(rate_of_run "$connector" "$workers") || exit 1
    p1=$(rate_of_run "$passthrough" "$workers") || exit 1
    p2=$(rate_of_run "$passthrough" "$workers") || exit 1
    c2=$(rate_of_run "$connector" "$workers") || exit 1
    read -r a _ <<<"$(stats_of "$c1 $c2")"
    read -r b _ <<<"$(stats_of "$p1 $p2")"
    awk -v w="$workers" -v a="$a" -v b="$b" -v c="$c1/$c2" -v p="$p1/$p2" 'BEGIN {
      printf "   %d threads: tonq-plvk %.1f (%s), plvk-passthrough %.1f (%s) requests/s, ratio %.3f\n",
        w, a, c, b, p, a / b }'
  done
}

[[ $parts == *1* ]] && { throughput || exit 1; }
[[ $parts == *2* ]] && { instructions || exit 1; }
[[ $parts == *3* ]] && { by_threads || exit 1; }
exit 0
