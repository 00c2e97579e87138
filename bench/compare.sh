#!/usr/bin/env bash
# The connector's end-to-end cost: plvk-load against plvk-host with tonq-plvk
# and with plvk-passthrough, same settings, alternating three times; then the
# host alone (pass-through) at 1, 2 and 4 worker threads. About 45 s in all.
#   bench/compare.sh [BUILD_DIR]     default: build/release
# Environment: PLVK_COMPARE_SECONDS (5), PLVK_COMPARE_CONNECTIONS (64),
# PLVK_COMPARE_SIZES (0,64,1024,65536), PLVK_COMPARE_PIPELINE (1).
set -u

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
seconds=${PLVK_COMPARE_SECONDS:-5}
connections=${PLVK_COMPARE_CONNECTIONS:-64}
sizes=${PLVK_COMPARE_SIZES:-0,64,1024,65536}
pipeline=${PLVK_COMPARE_PIPELINE:-1}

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
if [ "$seconds" -gt 60 ] 2>/dev/null; then
  echo "compare.sh: PLVK_COMPARE_SECONDS is at most 60" >&2
  exit 2
fi

# Requests per second of one run; stops the script when the run failed.
rate_of_run() {
  local module=$1 threads=$2 output
  if ! output=$(timeout $((seconds + 60)) "$here/with_host.sh" "$host" "$module" "$threads" \
      "$load" --connections "$connections" --seconds "$seconds" --sizes "$sizes" \
      --pipeline "$pipeline" --json); then
    echo "compare.sh: run failed ($module, $threads threads): $output" >&2
    exit 1
  fi
  sed -n 's/.*"requests_per_second": \([0-9.]*\).*/\1/p' <<<"$output"
}

echo "plvk-load: $connections connections, $seconds s a run, sizes $sizes, pipeline $pipeline"
connector_rates=() passthrough_rates=()
for round in 1 2 3; do
  rate=$(rate_of_run "$connector" 4) || exit 1
  connector_rates+=("$rate")
  echo "round $round  tonq-plvk         4 threads  $rate requests/s"
  rate=$(rate_of_run "$passthrough" 4) || exit 1
  passthrough_rates+=("$rate")
  echo "round $round  plvk-passthrough  4 threads  $rate requests/s"
done
awk -v c="${connector_rates[*]}" -v p="${passthrough_rates[*]}" 'BEGIN {
  n = split(c, cs, " "); split(p, ps, " ")
  for (i = 1; i <= n; i++) { ct += cs[i]; pt += ps[i] }
  printf "mean: tonq-plvk %.1f, plvk-passthrough %.1f requests/s; ratio %.3f\n", ct / n, pt / n, (ct / n) / (pt / n)
}'

for threads in 1 2 4; do
  rate=$(rate_of_run "$passthrough" "$threads") || exit 1
  echo "host alone    plvk-passthrough  $threads threads  $rate requests/s"
done
