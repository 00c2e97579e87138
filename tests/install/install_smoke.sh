#!/usr/bin/env bash
# Installs a build tree into a scratch prefix, one component after another
# (a whole install would write over the build tree's install_manifest.txt,
# the user's), moves the installed tree, and runs smoke.sh on the moved tree:
# nothing may point back into the build tree or the first prefix. Moved back,
# the uninstall script removes every file and every folder the install made.
#   install_smoke.sh BUILD_DIR COMPONENT...
set -euo pipefail
build=${1:?usage: install_smoke.sh BUILD_DIR COMPONENT...}
shift
[[ $# -gt 0 ]] || { echo "install_smoke: no components" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/plvk-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "install_smoke: FAIL: $*" >&2
    exit 1
}

manifest_before=$(cat "$build/install_manifest.txt" 2>/dev/null || echo none)
manifests='' notes=''
for component in "$@"; do
    cmake --install "$build" --prefix "$scratch/first" --component "$component" \
        >"$scratch/install.log" || { cat "$scratch/install.log" >&2; exit 1; }
    # The next install writes over these.
    cp "$build/install_manifest_$component.txt" "$scratch/manifest-$component.txt"
    cp "$build/install_dirs_$component.txt" "$scratch/dirs-$component.txt"
    manifests+="${manifests:+;}$scratch/manifest-$component.txt"
    notes+="${notes:+;}$scratch/dirs-$component.txt"
done
[[ $(cat "$build/install_manifest.txt" 2>/dev/null || echo none) == "$manifest_before" ]] ||
    fail "the install wrote over $build/install_manifest.txt"

mv "$scratch/first" "$scratch/moved"
"$here/smoke.sh" "$scratch/moved"
mv "$scratch/moved" "$scratch/first"

cmake -DMANIFESTS="$manifests" -DNOTES="$notes" -P "$here/../../packaging/uninstall.cmake" \
    >"$scratch/uninstall.log" || { cat "$scratch/uninstall.log" >&2; fail "uninstall"; }
if [[ -e $scratch/first ]]; then
    find "$scratch/first" >&2
    fail "the uninstall left the above"
fi
echo "install_smoke: the uninstall removed $(grep -c 'Removing' "$scratch/uninstall.log") files and folders"
