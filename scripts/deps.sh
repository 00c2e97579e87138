#!/usr/bin/env bash
# Installs, from Debian's archive, whatever this machine lacks to build and
# test the project. Run as root (or with sudo on PATH); does nothing when all
# is there.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev googletest libbenchmark-dev libasio-dev
    libboost-context-dev libssl-dev openssl)
i386=()
if [[ "${1:-}" == "--ci" ]]; then
    # The 32-bit build, the fuzz targets, the instruction counts, the format
    # and tidy checks, the man pages' check, the packages with theirs, and
    # the relay that bench/compare.sh measures the host's against, and the
    # network-fault rig's namespaces, partitions and delayed links.
    packages+=(g++-multilib clang libclang-rt-dev valgrind clang-format clang-tidy
        groff-base man-db dpkg-dev lintian pkgconf systemd logrotate python3-prometheus-client
        haproxy iproute2 nftables vde2 iputils-ping)
    # The 32-bit build links the fibers' i386 run-time library, and the host's
    # TLS listeners OpenSSL's i386 development package (whose version apt
    # keeps equal to the amd64 one's).
    i386=(libboost-context1.74.0:i386 libssl-dev:i386)
fi

missing=()
for p in "${packages[@]}" "${i386[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
if [[ ${#i386[@]} -gt 0 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
