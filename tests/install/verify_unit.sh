#!/usr/bin/env bash
# Checks an installed tree's systemd units (the service, its socket) offline: systemd-analyze verify
# must report nothing (it only warns of an unknown key or a bad value), and
# the hardening must keep the exposure at 2.0 or below. The unit's paths are
# pointed into the tree so that the commands it names exist.
#   verify_unit.sh PREFIX
set -euo pipefail
prefix=$(cd "${1:?usage: verify_unit.sh PREFIX}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/plvk-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT

sed -e "s|/usr/bin/plvk-host|$prefix/bin/plvk-host|" -e "s|/etc/tonq-plvk/|$prefix/etc/tonq-plvk/|" \
    "$prefix/lib/systemd/system/plvk-host.service" >"$work/plvk-host.service"
grep -q "^ExecStart=$prefix/bin/plvk-host --config $prefix/etc/tonq-plvk/plvk-host.ini" \
    "$work/plvk-host.service" || { echo "verify_unit: unexpected ExecStart" >&2; exit 1; }
cp "$prefix/lib/systemd/system/plvk-host.socket" "$work/"
# The man pages are not installed on the system: --man=no.
report=$(systemd-analyze verify --man=no "$work/plvk-host.service" "$work/plvk-host.socket" 2>&1) || {
    echo "$report" >&2
    exit 1
}
[[ -z $report ]] || { echo "verify_unit: systemd-analyze verify: $report" >&2; exit 1; }
systemd-analyze security --offline=yes --threshold=20 "$work/plvk-host.service" >"$work/security" 2>&1 ||
    { cat "$work/security" >&2; exit 1; }
echo "verify_unit: passed ($(grep -o 'exposure level[^:]*: [0-9.]*' "$work/security"))"
