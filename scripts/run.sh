#!/usr/bin/env bash
# Builds the module, the development host, its tools (plvk-ctl, plvk-trace,
# plvk-load) and the example region program, which the README uses next, and
# serves conversations on loopback with the example configuration. Extra
# arguments go to plvk-host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target plvk-host tonq-plvk plvk-ctl plvk-trace plvk-load plvk-kv-region
exec build/release/plvk-host/plvk-host --config examples/plvk-host.ini "$@"
