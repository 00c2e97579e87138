#!/usr/bin/env bash
# End-to-end check of an installed tree: its plvk-host, started from the tree
# with the tree's default configuration pointed at a scratch log, answers the
# echo request, reloads on SIGHUP, reopens its log on SIGUSR1, and stops on
# SIGTERM with exit 0 and nothing left allocated. Every wait is bounded.
#   smoke.sh PREFIX
set -euo pipefail
prefix=$(cd "${1:?usage: smoke.sh PREFIX}" && pwd)
host=$prefix/bin/plvk-host
work=$(mktemp -d "${TMPDIR:-/tmp}/plvk-smoke.XXXXXX")
shown=(stdout stderr host.log)
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

modules=("$prefix"/lib/*/tonq-plvk/libtonq-plvk.so)
[[ ${#modules[@]} -eq 1 && -f ${modules[0]} ]] || fail "no single module under $prefix/lib/*/tonq-plvk"
module=${modules[0]}
[[ -x $host ]] || fail "no $host"
if command -v readelf >/dev/null; then
    readelf -d "$host" | grep -q 'RUNPATH.*\$ORIGIN/' || fail "plvk-host has no \$ORIGIN RUNPATH"
fi

installed_config "$work/host.log"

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
