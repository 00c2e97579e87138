#!/usr/bin/env bash
# Builds tests/install/consumer against an installed prefix, through the CMake
# package and through pkg-config, and checks each module exports ConnectorMain
# alone and that the package names the installed module.
#   consumer.sh PREFIX
set -euo pipefail
prefix=$(cd "${1:?usage: consumer.sh PREFIX}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/plvk-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "consumer: FAIL: $*" >&2
    exit 1
}

exports_only_connector_main() {
    local exports
    exports=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort)
    [[ $exports == ConnectorMain ]] || fail "$1 exports \"$(echo $exports)\", not ConnectorMain alone"
}

# Nothing but the prefix may help: no package registry, no system copy.
cmake -S "$here/consumer" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/configure.log" ||
    { cat "$work/configure.log" >&2; fail "configure against $prefix"; }
grep -q "tonq-plvk_DIR:PATH=$prefix/" "$work/build/CMakeCache.txt" ||
    fail "the CMake package was not found under $prefix"
cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log" >&2; fail "build"; }
exports_only_connector_main "$work/build/libconsumer-module.so"
module=$(cat "$work/build/installed-module.txt")
[[ $module == "$prefix"/lib/*/tonq-plvk/libtonq-plvk.so && -f $module ]] ||
    fail "tonq-plvk::module is \"$module\", not the module under $prefix"

pcdir=$(dirname "$prefix"/lib/*/pkgconfig/tonq-plvk.pc)
cflags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags tonq-plvk)
pcmodule=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=module tonq-plvk)
[[ -f $pcmodule && $(realpath "$pcmodule") == "$(realpath "$module")" ]] ||
    fail "pkg-config's module is \"$pcmodule\""
# shellcheck disable=SC2086
c++ -std=c++20 -shared -fPIC -fvisibility=hidden $cflags "$here/consumer/module.cpp" \
    -o "$work/pkg-config-module.so" || fail "build with pkg-config --cflags: $cflags"
exports_only_connector_main "$work/pkg-config-module.so"
echo "consumer: passed ($prefix)"
