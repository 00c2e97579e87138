#!/usr/bin/env bash
# Builds everything in release mode and runs the whole test suite, as many
# tests at once as there are CPUs (CTEST_PARALLEL_LEVEL sets another number):
# most of them wait on sockets, processes and timers more than they compute.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
cmake --workflow --preset release
