#!/usr/bin/env bash
# Builds the module and the development host, and serves conversations on
# loopback with the example configuration. Extra arguments go to plvk-host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target plvk-host tonq-plvk
exec build/release/plvk-host/plvk-host --config examples/plvk-host.ini "$@"
