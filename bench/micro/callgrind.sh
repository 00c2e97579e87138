#!/usr/bin/env bash
# Instructions per step of each micro-benchmark scenario, counted by callgrind.
# Each scenario runs 1000 and 2000 times; the difference of the two totals,
# divided by 1000, is the count of one step, with start-up and set-up costs
# cancelled. Usage:
#   bench/micro/callgrind.sh [BENCH_BINARY]            the table of all pairs
#   bench/micro/callgrind.sh BENCH_BINARY --annotate NAME
#       where the instructions of NAME's 1000 steps go, counted inside
#       ConnectorMain only (callgrind_annotate, inclusive)
set -euo pipefail
shopt -s inherit_errexit

bench=${1:-build/release/bench/micro/plvk_micro_bench}
[[ -x "$bench" ]] || { echo "no benchmark binary at $bench (build it in Release first)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The total instruction count of one run of a scenario.
instructions() {
    local name=$1 iterations=$2 out="$work/$1.$2.out"
    if ! valgrind --tool=callgrind --callgrind-out-file="$out" \
        "$bench" --count="$name" --iterations="$iterations" >/dev/null 2>"$work/log"; then
        cat "$work/log" >&2
        return 1
    fi
    awk '/^(summary|totals):/ {print $2; exit}' "$out"
}

perStep() {
    local low high
    low=$(instructions "$1" 1000)
    high=$(instructions "$1" 2000)
    awk -v a="$low" -v b="$high" 'BEGIN {printf "%.1f", (b - a) / 1000}'
}

if [[ "${2:-}" == "--annotate" ]]; then
    name=${3:?scenario name}
    out="$work/annotate.out"
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect=ConnectorMain \
        "$bench" --count="$name" --iterations=1000 >/dev/null 2>"$work/log"
    callgrind_annotate --inclusive=yes "$out" | head -40
    echo
    callgrind_annotate --inclusive=no "$out" | head -40
    exit 0
fi

difference() { awk -v a="$1" -v b="$2" 'BEGIN {printf "+%.1f", a - b}'; }

printf '%-14s %12s %12s %12s\n' "pair" "connector" "reference" "compared"
relay=$(perStep relay)
floor=$(perStep relay_floor)
direct=$(perStep relay_direct)
printf '%-14s %12s %12s %12s\n' "relay/floor" "$relay" "$floor" "$(difference "$relay" "$floor")"
printf '%-14s %12s %12s %12s\n' "relay/direct" "$relay" "$direct" "$(difference "$relay" "$direct")"
for mode in 0 1 2 3; do
    traced=$(perStep "trace$mode")
    base=$(perStep "trace${mode}_base")
    printf '%-14s %12s %12s %12s\n' "trace$mode" "$traced" "$base" \
        "$(awk -v a="$traced" -v b="$base" 'BEGIN {printf "x%.3f", a / b}')"
done
printf '%-14s %12s\n' "settings" "$(perStep settings)"
printf '%-14s %12s\n' "start" "$(perStep start)"
echo
echo "relayed request: $(difference "$relay" "$floor") own against the floor with word reads," \
    "$(difference "$relay" "$direct") against the direct calls"
