#!/usr/bin/env bash
# Builds everything in release mode and runs the whole test suite, as many
# tests at once as there are CPUs (CTEST_PARALLEL_LEVEL sets another number):
# most of them wait on sockets, processes and timers more than they compute.
# The release workflow's steps, with -j: a test preset's own jobs would win
# over CTEST_PARALLEL_LEVEL.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release
cmake --build --preset release
ctest --preset release -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
