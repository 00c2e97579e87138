#!/usr/bin/env bash
# Installs, from Debian's archive, whatever this machine lacks to build and
# test the project. Run as root (or with sudo on PATH); does nothing when all
# is there. --ci: what CI needs as well. --list-optional: names, one a line,
# the packages the test suite can run without (a test that needs one skips),
# and installs nothing.
set -euo pipefail

# python3 runs the TLS tests' client and the layers' check; the build looks
# for it, and configures its tests as skipped when it is missing.
# liburing-dev: the worker loops' io_uring path, built only where it is found
# (the 32-bit build goes without it, on epoll).
# c-ares resolves the region backends named by name, on the host's loop.
packages=(cmake ninja-build g++ libgtest-dev googletest libbenchmark-dev libasio-dev
    libboost-context-dev libssl-dev liburing-dev libc-ares-dev python3)
# openssl makes the TLS tests' certificates; the Prometheus client parses the
# metrics text.
test_tools=(openssl python3-prometheus-client)
# The 32-bit build, the fuzz targets, the instruction counts, the format
# and tidy checks, the man pages' rendering, the packages with theirs, and
# HAProxy (with ss) for the rolling restart behind it and the relay that
# bench/compare.sh measures the host's against; the network-fault rig's
# namespaces, partitions and delayed links; systemd-nspawn boots the
# container the installed package is checked in under systemd; perf (or
# else strace) counts the system calls a request for bench/compare.sh.
ci_packages=(g++-multilib clang libclang-rt-dev valgrind clang-format clang-tidy
    groff-base man-db dpkg-dev lintian pkgconf systemd logrotate haproxy iproute2
    nftables vde2 iputils-ping systemd-container linux-perf strace)
# The 32-bit build links the fibers' i386 run-time library, and the host's
# TLS listeners OpenSSL's i386 development package (whose version apt keeps
# equal to the amd64 one's), and c-ares's.
ci_i386=(libboost-context1.74.0:i386 libssl-dev:i386 libc-ares-dev:i386)

i386=()
case "${1:-}" in
--list-optional)
    printf '%s\n' "${test_tools[@]}" "${ci_packages[@]}" "${ci_i386[@]}"
    exit 0
    ;;
--ci)
    packages+=("${ci_packages[@]}")
    i386=("${ci_i386[@]}")
    ;;
esac
packages+=("${test_tools[@]}")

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
