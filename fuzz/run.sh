#!/usr/bin/env bash
# Runs every built fuzz target for SECONDS (default 60) from a copy of its
# seed corpus; exits non-zero on any crash, leak, timeout or missing target.
# Builds nothing: configure and build the fuzz preset first, or point
# PLVK_FUZZ_BUILD_DIR at another build folder.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build="${PLVK_FUZZ_BUILD_DIR:-build/fuzz}"
targets=(fuzz_request fuzz_trace_settings fuzz_trace_line fuzz_framing)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"

failed=0
for target in "${targets[@]}"; do
    binary="$build/fuzz/$target"
    if [[ ! -x "$binary" ]]; then
        echo "fuzz: $binary is not built" >&2
        failed=1
        continue
    fi
    corpus="$work/$target"
    mkdir -p "$corpus"
    cp fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
    echo "fuzz: $target for ${seconds}s"
    if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
            "$corpus" >"$work/$target.log" 2>&1; then
        tail -n 60 "$work/$target.log" >&2
        echo "fuzz: $target FAILED; inputs kept in $artifacts" >&2
        failed=1
    else
        grep -E '^(Done|stat::number_of_executed_units)' "$work/$target.log" || true
    fi
done
exit "$failed"
