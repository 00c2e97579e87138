#!/usr/bin/env bash
# The package under a running systemd: boots a container (systemd-nspawn) on
# an overlay of this machine's root, installs BUILD_DIR's tonq-plvk .deb in
# it and checks the units there: enable --now with the dynamic user and its
# folders, reload, TLS with the key through LoadCredential=, a restart under
# load through socket activation with no connection refused, the watchdog,
# the stop within TimeoutStopSec= and a purge that leaves nothing. Skips
# (status 0, saying why) where no such container boots: not root, no
# systemd-nspawn, an overlay refused, no boot.
#   systemd_container.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: systemd_container.sh BUILD_DIR}" && pwd)
skip() { echo "systemd_container: skipped: $*"; exit 0; }
fail() { echo "systemd_container: FAILED: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "not root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (Debian's systemd-container)"
debs=("$build"/tonq-plvk_*_amd64.deb)
[[ -f ${debs[0]} ]] || fail "no tonq-plvk_*_amd64.deb in $build (cpack -G DEB makes it)"

work=$(mktemp -d /tmp/plvk-nspawn.XXXXXX)
root=$work/root
cleanup() {
    for at in "$root/run" "$root/dev" "$root" "$work/layers"; do
        mountpoint -q "$at" 2>/dev/null && umount -l "$at"
    done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/layers" "$root" "$work/results"
# The upper layer on a file system of its own: never inside its lower one.
mount -t tmpfs tmpfs "$work/layers" || skip "tmpfs mount refused"
mkdir -p "$work/layers/upper" "$work/layers/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work" \
    "$root" 2>/dev/null || skip "overlay mount on / refused"
mount -t tmpfs tmpfs "$root/dev" && mount -t tmpfs tmpfs "$root/run" || skip "tmpfs on /dev, /run refused"
systemd-id128 new >"$root/etc/machine-id"
# What this machine has installed of the package is not the container's.
rm -rf "$root/etc/tonq-plvk" "$root/etc/systemd/system/plvk-host."*
cp "${debs[0]}" "$work/results/tonq-plvk.deb"

cat >"$root/etc/systemd/system/plvk-container-test.service" <<'EOF'
[Unit]
Description=tonq-plvk checks under systemd
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/bin/bash /results/checks.sh
ExecStopPost=/bin/systemctl poweroff --no-block
EOF
cat >"$work/results/checks.sh" <<'EOF'
#!/bin/bash
# In the container: each check a line, "ok NAME" or "FAIL NAME: why".
exec >>/results/log 2>&1
echo started >/results/started
set -u
export SYSTEMD_PAGER=
ok() { echo "ok $1"; }
bad() { echo "FAIL $1: $2"; journalctl -u plvk-host --no-pager -n 12 | sed 's/^/  | /'; }
show() { systemctl show -p "$2" --value "$1"; }
active() { for _ in $(seq 50); do [[ $(show plvk-host ActiveState) == active ]] && return 0; sleep 0.2; done; return 1; }
conversation() { plvk-load --target "$1" --connections 2 --requests 20 $2 >/dev/null; }

dpkg -i /results/tonq-plvk.deb >/results/dpkg.log 2>&1 || { bad install "dpkg -i"; exit 0; }
systemctl enable --now plvk-host.socket plvk-host.service
if active && [[ $(show plvk-host DynamicUser) == yes ]] && [[ -d /run/tonq-plvk ]] &&
   [[ -d /var/lib/private/tonq-plvk ]] && [[ -d /var/log/private/tonq-plvk ]] &&
   conversation 127.0.0.1:8470 ""; then ok enable-now; else bad enable-now "not active, or no dynamic user, folders or conversation"; fi
journalctl -u plvk-host --no-pager | grep -q "the socket the service manager passed" && ok socket-taken || bad socket-taken "the host bound its own"
[[ $(show plvk-host StatusText) == serving:* ]] && ok status || bad status "StatusText $(show plvk-host StatusText)"
[[ $(show plvk-host WatchdogTimestampMonotonic) != 0 ]] && ok watchdog-ping || bad watchdog-ping "no WATCHDOG=1 seen"

if systemctl reload plvk-host && active && sleep 1 && journalctl -u plvk-host --no-pager | grep -q "configuration reloaded"; then
    ok reload; else bad reload "systemctl reload"; fi

# Under load, a restart refuses no connect: they wait in systemd's queue.
plvk-load --target 127.0.0.1:8470 --connections 4 --seconds 6 --connection-per-request --json >/results/load.json 2>&1 &
load=$!
sleep 2
systemctl restart plvk-host
wait "$load"
# A conversation accepted as the old host stops may still be reset (the
# stop's own race, not the queue's): noted; a refused connect fails.
if ! active || grep -qi 'refused' /results/load.json; then
    bad restart-under-load "$(cat /results/load.json)"
elif grep -q '"connection_errors": 0' /results/load.json; then
    ok restart-under-load
else
    echo "ok restart-under-load (no connect refused; noted: $(grep -o 'first fault.*' /results/load.json))"
fi

# TLS through LoadCredential=: the files root's alone, the drop-in as documented.
mkdir -p /etc/tonq-plvk/tls /etc/systemd/system/plvk-host.service.d
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout /etc/tonq-plvk/tls/plvk-host.key -out /etc/tonq-plvk/tls/plvk-host.crt 2>/dev/null
chmod 0600 /etc/tonq-plvk/tls/*
grep -v '^#' /usr/share/doc/tonq-plvk/examples/plvk-host-tls.conf.example >/etc/systemd/system/plvk-host.service.d/tls.conf
printf '\n[TLS]\nlisten = 127.0.0.1:8471\ncertificate = credential:plvk-host.crt\nkey = credential:plvk-host.key\n' >>/etc/tonq-plvk/plvk-host.ini
systemctl daemon-reload && systemctl restart plvk-host
if active && conversation 127.0.0.1:8471 "--tls --ca /etc/tonq-plvk/tls/plvk-host.crt"; then ok tls-credential; else bad tls-credential "no TLS conversation"; fi

# A main loop stopped is caught by the watchdog, and Restart= starts it again.
printf '[Service]\nWatchdogSec=2\n' >/etc/systemd/system/plvk-host.service.d/watchdog.conf
systemctl daemon-reload && systemctl restart plvk-host && active
before=$(show plvk-host NRestarts) pid=$(show plvk-host MainPID)
kill -STOP "$pid"
for _ in $(seq 40); do [[ $(show plvk-host NRestarts) != "$before" ]] && active && break; sleep 0.5; done
[[ $(show plvk-host NRestarts) != "$before" && $(show plvk-host MainPID) != "$pid" ]] && ok watchdog-restart || bad watchdog-restart "not restarted"
rm /etc/systemd/system/plvk-host.service.d/watchdog.conf && systemctl daemon-reload && systemctl restart plvk-host && active

limit=$(( $(show plvk-host TimeoutStopUSec | tr -dc 0-9) ))
start=$(date +%s)
systemctl stop plvk-host.socket plvk-host.service
took=$(( $(date +%s) - start ))
[[ $(show plvk-host Result) == success && $took -lt 30 ]] && ok stop || bad stop "result $(show plvk-host Result), $took s (limit ${limit})"

rm -rf /etc/systemd/system/plvk-host.service.d /etc/tonq-plvk/tls
dpkg --purge tonq-plvk >>/results/dpkg.log 2>&1 || bad purge "dpkg --purge"
left=$(ls -d /etc/tonq-plvk /var/lib/tonq-plvk /var/lib/private/tonq-plvk /var/log/tonq-plvk \
    /var/log/private/tonq-plvk /lib/systemd/system/plvk-host.* /usr/bin/plvk-host \
    /etc/systemd/system/*/plvk-host.* /var/lib/systemd/deb-systemd-helper-enabled/plvk-host.* \
    /var/lib/systemd/deb-systemd-helper-enabled/*/plvk-host.* 2>/dev/null)
[[ -z $left ]] && ok purge || bad purge "left: $left"
echo done
EOF

echo "systemd_container: booting a container on an overlay of /"
status=0
timeout 240 systemd-nspawn -q -D "$root" --private-network --register=no --keep-unit \
    --link-journal=no --bind="$work/results:/results" -b systemd.wants=plvk-container-test.service \
    >"$work/boot.log" 2>&1 || status=$?
[[ -f $work/results/started ]] || { tail -5 "$work/boot.log"; skip "the container did not boot (status $status)"; }
cat "$work/results/log"
grep -qx done "$work/results/log" || fail "the checks did not finish (status $status)"
! grep -q '^FAIL' "$work/results/log" || fail "$(grep -c '^FAIL' "$work/results/log") checks failed"
echo "systemd_container: passed"
