#!/usr/bin/env bash
# Runs every built fuzz target for SECONDS (default 60) from a copy of its
# seed corpus, with its dictionary, and prints each one's executions, rate
# and coverage in a table at the end; exits non-zero on any crash, leak,
# timeout or missing target. Builds nothing: configure and build the fuzz
# preset first, or point PLVK_FUZZ_BUILD_DIR at another build folder.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build="${PLVK_FUZZ_BUILD_DIR:-build/fuzz}"
targets=(fuzz_request fuzz_trace_settings fuzz_trace_line fuzz_framing fuzz_proxy_header
         fuzz_config fuzz_control fuzz_region_reply fuzz_metrics_request)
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

failed=0
summary="$(printf '%-22s %12s %9s %7s %7s  %s' target executions execs/s cov ft result)"
for target in "${targets[@]}"; do
    binary="$build/fuzz/$target"
    if [[ ! -x "$binary" ]]; then
        echo "fuzz: $binary is not built" >&2
        summary+=$'\n'"$(printf '%-22s %12s %9s %7s %7s  %s' "$target" - - - - 'not built')"
        failed=1
        continue
    fi
    corpus="$work/$target"
    mkdir -p "$corpus"
    cp fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
    dict=()
    [[ -f fuzz/dict/$target.dict ]] && dict=(-dict="fuzz/dict/$target.dict")
    log="$work/$target.log"
    echo "fuzz: $target for ${seconds}s"
    result=ok
    if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$artifacts/$target-" -print_final_stats=1 "${dict[@]}" \
            "$corpus" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "fuzz: $target FAILED; inputs kept in $artifacts" >&2
        result=FAILED
        failed=1
    fi
    runs="$(last_value "$log" 'stat::number_of_executed_units:')"
    time="$(last_value "$log" 'Done [0-9]+ runs in')"
    rate=-
    [[ "$runs" != - && "$time" != - && "$time" -gt 0 ]] && rate=$((runs / time))
    summary+=$'\n'"$(printf '%-22s %12s %9s %7s %7s  %s' "$target" "$runs" "$rate" \
        "$(last_value "$log" 'cov:')" "$(last_value "$log" 'ft:')" "$result")"
done
echo
echo "$summary"
exit "$failed"
