#!/usr/bin/env bash
# End-to-end check of an installed tree: its plvk-host, started from the tree
# with the tree's default configuration pointed at a scratch log, answers the
# echo request, reloads on SIGHUP, reopens its log on SIGUSR1, and stops on
# SIGTERM with exit 0 and nothing left allocated. Every wait is bounded.
#   smoke.sh PREFIX
set -euo pipefail
prefix=$(cd "${1:?usage: smoke.sh PREFIX}" && pwd)
host=$prefix/bin/plvk-host
# shellcheck source=../../bench/host_control.sh
. "$(dirname "$0")/../../bench/host_control.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/plvk-smoke.XXXXXX")
pid=""
cleanup() {
    [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "smoke: FAIL: $*" >&2
    for f in stdout stderr host.log; do
        [[ -f $work/$f ]] && { echo "--- $f" >&2; cat "$work/$f" >&2; }
    done
    exit 1
}

# Waits up to 10 s for a fixed text in a file.
await() {
    local file=$1 text=$2
    for _ in $(seq 100); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || fail "plvk-host exited while waiting for \"$text\""
        sleep 0.1
    done
    fail "no \"$text\" in $file within 10 s"
}

modules=("$prefix"/lib/*/tonq-plvk/libtonq-plvk.so)
[[ ${#modules[@]} -eq 1 && -f ${modules[0]} ]] || fail "no single module under $prefix/lib/*/tonq-plvk"
module=${modules[0]}
[[ -x $host ]] || fail "no $host"
if command -v readelf >/dev/null; then
    readelf -d "$host" | grep -q 'RUNPATH.*\$ORIGIN/' || fail "plvk-host has no \$ORIGIN RUNPATH"
fi

config=$work/plvk-host.ini
sed "s|^# log = .*|log = $work/host.log|" "$prefix/etc/tonq-plvk/plvk-host.ini" >"$config"
grep -q "^log = $work/host.log" "$config" || fail "the installed configuration has no [Host] log line to set"

# No --module: the maps check below shows that the default found the moved
# tree's module.
"$host" --config "$config" --listen 127.0.0.1:0 --threads 2 \
    >"$work/stdout" 2>"$work/stderr" </dev/null &
pid=$!
await "$work/stdout" "listening on 127.0.0.1:"
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/stdout")

# The libraries must come from the moved tree, not from where it was built.
for library in libplvk-host-ops.so libtonq-plvk.so; do
    mapped=$(grep -F "/$library" "/proc/$pid/maps" | awk '{print $6}' | sort -u)
    [[ $mapped == "$prefix"/* ]] || fail "$library mapped from \"$mapped\", not from $prefix"
done

printf 'WPX/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n\r\nhello' \
    >"$work/expected"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'POST /echo WPX/1.0\r\nContent-Length: 5\r\n\r\nhello' >&3
timeout 5 head -c "$(wc -c <"$work/expected")" <&3 >"$work/reply" || true
exec 3<&-
cmp -s "$work/expected" "$work/reply" ||
    fail "echo reply differs: $(od -c "$work/reply" | head -5)"

kill -HUP "$pid"
await "$work/host.log" "plvk-host: configuration reloaded"

# SIGUSR1 reopens the log at its path after a rotation renamed it away.
mv "$work/host.log" "$work/host.log.1"
kill -USR1 "$pid"
await "$work/host.log" "plvk-host: log and trace files reopened"

end_within 300 "$pid" || fail "plvk-host still running 30 s after SIGTERM"
pid=""
[[ $end_status -eq 0 ]] || fail "plvk-host exited with $end_status after SIGTERM"
grep -qF "plvk-host: stopped; live blocks: 0;" "$work/host.log" ||
    fail "no \"stopped; live blocks: 0\" line in the log"
echo "smoke: passed ($prefix)"
