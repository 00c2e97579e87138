#!/usr/bin/env bash
# Installs a build tree into a scratch prefix, moves the installed tree, and
# runs smoke.sh on the moved tree: nothing may point back into the build tree
# or the first prefix.
#   install_smoke.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: install_smoke.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/plvk-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/first" >"$scratch/install.log" ||
    { cat "$scratch/install.log" >&2; exit 1; }
mv "$scratch/first" "$scratch/moved"
"$here/smoke.sh" "$scratch/moved"
