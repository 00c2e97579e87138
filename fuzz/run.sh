#!/usr/bin/env bash
# Runs every built fuzz target for SECONDS (default 60) from a copy of its
# seed corpus, with its dictionary, and prints each one's executions, rate
# and coverage in a table at the end; exits non-zero on any crash, leak,
# timeout or missing target. As many targets run at once as there are CPUs
# (PLVK_FUZZ_JOBS to choose). Builds nothing: configure and build the fuzz
# preset first, or point PLVK_FUZZ_BUILD_DIR at another build folder.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build="${PLVK_FUZZ_BUILD_DIR:-build/fuzz}"
targets=(fuzz_request fuzz_trace_settings fuzz_trace_line fuzz_framing fuzz_proxy_header
         fuzz_config fuzz_control fuzz_region_reply fuzz_metrics_request fuzz_resolver_answer)
# ASan's quarantine of freed blocks, 256 MB by default, is what the RSS of a
# run is made of; an input frees far less than 32 MB, so a use after free
# within it is still caught.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=32}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"

# The last value libFuzzer printed for a name ("cov: 612" in a status line,
# "stat::number_of_executed_units: 600000" at the end), or "-".
last_value() {
    local value
    value="$(grep -oE "$2 *[0-9]+" "$1" | tail -n 1 | grep -oE '[0-9]+$')"
    echo "${value:--}"
}

row() {
    printf '%-22s %12s %9s %7s %7s  %s' "$@"
}

# One target's run; its table row goes to $work/TARGET.row, and a failure
# leaves $work/TARGET.failed.
fuzz_one() {
    local target=$1 binary="$build/fuzz/$1" corpus="$work/$1" log="$work/$1.log" result=ok
    local dict=() runs time rate=-
    if [[ ! -x "$binary" ]]; then
        echo "fuzz: $binary is not built" >&2
        row "$target" - - - - 'not built' >"$work/$target.row"
        touch "$work/$target.failed"
        return
    fi
    mkdir -p "$corpus"
    cp fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
    [[ -f fuzz/dict/$target.dict ]] && dict=(-dict="fuzz/dict/$target.dict")
    echo "fuzz: $target for ${seconds}s"
    if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$artifacts/$target-" -print_final_stats=1 "${dict[@]}" \
            "$corpus" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "fuzz: $target FAILED; inputs kept in $artifacts" >&2
        result=FAILED
        touch "$work/$target.failed"
    fi
    runs="$(last_value "$log" 'stat::number_of_executed_units:')"
    time="$(last_value "$log" 'Done [0-9]+ runs in')"
    [[ "$runs" != - && "$time" != - && "$time" -gt 0 ]] && rate=$((runs / time))
    row "$target" "$runs" "$rate" "$(last_value "$log" 'cov:')" "$(last_value "$log" 'ft:')" \
        "$result" >"$work/$target.row"
}

# A target is single-threaded: as many run at once as there are CPUs, so
# that each still gets its whole time and the step takes a fraction of it.
jobs="${PLVK_FUZZ_JOBS:-$(nproc)}"
for target in "${targets[@]}"; do
    while [[ "$(jobs -rp | wc -l)" -ge "$jobs" ]]; do wait -n; done
    fuzz_one "$target" &
done
wait

failed=0
summary="$(row target executions execs/s cov ft result)"
for target in "${targets[@]}"; do
    summary+=$'\n'"$(cat "$work/$target.row")"
    [[ -e "$work/$target.failed" ]] && failed=1
done
echo
echo "$summary"
exit "$failed"
