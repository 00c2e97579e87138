#!/usr/bin/env bash
# Runs an installed tree's logrotate snippet, pointed at a scratch folder:
# logrotate must accept it, rotate the log and run the postrotate script
# (which does nothing where systemd is not running).
#   verify_logrotate.sh PREFIX
set -euo pipefail
prefix=$(cd "${1:?usage: verify_logrotate.sh PREFIX}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/plvk-logrotate.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/log"
sed "s|/var/log/tonq-plvk/|$work/log/|" "$prefix/etc/logrotate.d/tonq-plvk" >"$work/tonq-plvk"
echo "2026-12-24 05:00:00 plvk-host: listening on 127.0.0.1:8470" >"$work/log/plvk-host.log"
logrotate --verbose --force --state "$work/state" "$work/tonq-plvk" >"$work/report" 2>&1 ||
    { cat "$work/report" >&2; exit 1; }
if [[ ! -f $work/log/plvk-host.log.1 || -e $work/log/plvk-host.log ]] ||
    ! grep -q "running postrotate script" "$work/report"; then
    cat "$work/report" >&2
    echo "verify_logrotate: the log was not rotated as expected" >&2
    exit 1
fi
echo "verify_logrotate: passed"
