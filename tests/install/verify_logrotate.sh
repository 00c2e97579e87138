#!/usr/bin/env bash
# Runs an installed tree's logrotate snippet, pointed at a scratch folder, as
# where systemd is not running: logrotate must accept it and rotate the log,
# and the postrotate script must signal the tree's plvk-host, started by hand
# with the snippet's pid file, which then writes to a new log at the old path.
#   verify_logrotate.sh PREFIX
set -euo pipefail
prefix=$(cd "${1:?usage: verify_logrotate.sh PREFIX}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/plvk-logrotate.XXXXXX")
shown=(report stderr log/plvk-host.log log/plvk-host.log.1)
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

rotate() {
    logrotate --verbose --force --state "$work/state" "$work/tonq-plvk" >"$work/report" 2>&1 ||
        fail "logrotate failed"
    grep -q "running postrotate script" "$work/report" || fail "no postrotate script ran"
}

mkdir "$work/log" "$work/run"
snippet=$prefix/etc/logrotate.d/tonq-plvk
grep -qF /run/tonq-plvk/plvk-host.pid "$snippet" || fail "the snippet names no /run/tonq-plvk/plvk-host.pid"
# The folder systemd makes at boot is looked for in the scratch folder, where
# it is not, so that the test takes the same path on a machine that runs it.
sed -e "s|/var/log/tonq-plvk/|$work/log/|" -e "s|/run/tonq-plvk/|$work/run/|" \
    -e "s|/run/systemd/system|$work/run/systemd/system|" "$snippet" >"$work/tonq-plvk"

# No host: the rotation still happens, and the script does nothing.
echo "2026-12-24 05:00:00 plvk-host: listening on 127.0.0.1:8470" >"$work/log/plvk-host.log"
rotate
[[ -f $work/log/plvk-host.log.1 && ! -e $work/log/plvk-host.log ]] || fail "the log was not rotated"
rm "$work/log/plvk-host.log.1" "$work/state"

installed_config "$work/log/plvk-host.log"
"$prefix/bin/plvk-host" --config "$config" --listen 127.0.0.1:0 --threads 1 \
    --pid-file "$work/run/plvk-host.pid" >/dev/null 2>"$work/stderr" </dev/null &
pid=$!
await "$work/log/plvk-host.log" "plvk-host: started:"
[[ -s $work/run/plvk-host.pid ]] || fail "no pid file"

rotate
[[ -f $work/log/plvk-host.log.1 ]] || fail "the log was not rotated"
await "$work/log/plvk-host.log" "plvk-host: log and trace files reopened"
end_within 300 "$pid" || fail "plvk-host still running 30 s after SIGTERM"
pid=""
[[ $end_status -eq 0 ]] || fail "plvk-host exited with $end_status after SIGTERM"
grep -qF "plvk-host: stopped;" "$work/log/plvk-host.log" || fail "the stop was not logged in the new log"
if grep -qF "plvk-host: stopped;" "$work/log/plvk-host.log.1"; then
    fail "the host went on writing to the rotated log"
fi
echo "verify_logrotate: passed"
