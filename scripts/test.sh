#!/usr/bin/env bash
# Builds everything in release mode and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --workflow --preset release
