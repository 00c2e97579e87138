# shellcheck shell=bash
# Sourced by the checks of an installed tree here, once they have made their
# scratch folder $work and named in shown the files of it that a failure
# prints: $work removed at exit with the host ($pid, once started) killed,
# fail, await, and the tree's default configuration with its log moved;
# with host_control.sh's end_within. The check sets prefix, the tree.
# shellcheck disable=SC2154
# shellcheck source=../../bench/host_control.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../bench/host_control.sh"

pid=""
cleanup() {
    [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Failures are named for the check: smoke.sh's "smoke: FAIL: ...".
fail() {
    echo "$(basename "$0" .sh): FAIL: $*" >&2
    for f in "${shown[@]}"; do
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

# installed_config LOG: config, the tree's plvk-host.ini in $work with its
# [Host] log set to LOG.
installed_config() {
    config=$work/plvk-host.ini
    sed "s|^# log = .*|log = $1|" "$prefix/etc/tonq-plvk/plvk-host.ini" >"$config"
    grep -q "^log = $1" "$config" || fail "the installed configuration has no [Host] log line to set"
}
