#!/usr/bin/env bash
# Runs clang-tidy, with the repository's .clang-tidy, on the module's and the
# development host's own sources (and the naming rule on tests and benchmarks), using the compile database of BUILD_DIR
# (default build/release, configured when it has none). Exits non-zero on any
# finding. TIDY_JOBS sets how many run at once (default: the cores, at most 8).
set -euo pipefail
cd "$(dirname "$0")/.."

buildDir="${1:-build/release}"
jobs="${TIDY_JOBS:-$(nproc)}"
((jobs > 8)) && jobs=8

if [[ ! -f "$buildDir/compile_commands.json" ]]; then
    if [[ "$buildDir" == build/release ]]; then
        cmake --preset release >/dev/null
    else
        cmake -S . -B "$buildDir" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    fi
fi

# The module's and the host's sources with every check; the tests and
# benchmarks with the naming rule only (their own .clang-tidy). The fuzz
# targets are not in this database.
mapfile -t sources < <({
    find connector plvk-host tools -name '*.cpp'
    find tests bench -name '*.cpp'
} | sort)
# The database holds the GCC build's flags; a warning option clang lacks
# (-Wno-tsan) must not stop it.
extraArgs=(-extra-arg=-Wno-unknown-warning-option)
# clang-tidy counts the warnings it suppressed in system headers on stderr.
dropCounts() { grep -v -E '^[0-9]+ warnings? generated\.$' >&2 || true; }

if command -v run-clang-tidy >/dev/null; then
    # It takes regular expressions on the database's paths.
    patterns=()
    for s in "${sources[@]}"; do patterns+=("$PWD/${s//./\\.}\$"); done
    run-clang-tidy -quiet -p "$buildDir" -j "$jobs" "${extraArgs[@]}" "${patterns[@]}" \
        2> >(dropCounts)
else
    printf '%s\n' "${sources[@]}" |
        xargs -P "$jobs" -n 1 clang-tidy --quiet -p "$buildDir" "${extraArgs[@]}" 2> >(dropCounts)
fi
