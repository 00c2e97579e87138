#!/usr/bin/env bash
# Compares a package's files and links (directories aside) with an expected
# list, and checks its conffiles, architecture and maintainer scripts.
#   check_deb.sh PACKAGE.deb EXPECTED.contents ARCH [CONFFILE...]
set -euo pipefail
deb=${1:?usage: check_deb.sh PACKAGE.deb EXPECTED.contents ARCH [CONFFILE...]}
expected=${2:?}
arch=${3:?}
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/plvk-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort >"$work/actual"
sed -e '/^#/d' -e '/^?/d' "$expected" | sort >"$work/required"
sed -n 's/^?//p' "$expected" | sort >"$work/optional"
sort -u "$work/required" "$work/optional" >"$work/allowed"
while read -r path; do
    echo "check_deb: $deb lacks $path" >&2
    status=1
done < <(comm -23 "$work/required" "$work/actual")
while read -r path; do
    echo "check_deb: $deb has the unexpected $path" >&2
    status=1
done < <(comm -13 "$work/allowed" "$work/actual")

actualArch=$(dpkg-deb -f "$deb" Architecture)
[[ $actualArch == "$arch" ]] || { echo "check_deb: $deb is for $actualArch, not $arch" >&2; status=1; }

dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null | sort >"$work/conffiles" || true
printf '%s\n' "$@" | sed '/^$/d' | sort >"$work/expected-conffiles"
if ! cmp -s "$work/conffiles" "$work/expected-conffiles"; then
    echo "check_deb: $deb conffiles are \"$(echo $(cat "$work/conffiles"))\", not \"$*\"" >&2
    status=1
fi
# A package with a systemd unit stops it on remove and drops its links on purge.
mkdir "$work/control"
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$work/control"
for unit in $(grep -o '^lib/systemd/system/[^/]*\.service$' "$work/actual" | xargs -r -n1 basename); do
    for script in postinst prerm postrm; do
        file=$work/control/$script
        if [[ ! -f $file ]]; then
            echo "check_deb: $deb has $unit but no $script" >&2
            status=1
            continue
        fi
        mode=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tv "./$script" | cut -c1-10)
        [[ $mode == -rwxr-xr-x ]] || { echo "check_deb: $script is $mode, not 0755" >&2; status=1; }
        grep -qx 'set -e' "$file" || { echo "check_deb: $script lacks set -e" >&2; status=1; }
        sh -n "$file" || { echo "check_deb: $script does not parse" >&2; status=1; }
    done
    grep -q "deb-systemd-invoke stop '$unit'" "$work/control/prerm" 2>/dev/null ||
        { echo "check_deb: prerm does not stop $unit" >&2; status=1; }
    grep -q "deb-systemd-helper purge '$unit'" "$work/control/postrm" 2>/dev/null ||
        { echo "check_deb: postrm does not purge $unit's links" >&2; status=1; }
done

[[ $status -eq 0 ]] && echo "check_deb: $(basename "$deb") has the expected $(wc -l <"$work/actual") files"
exit $status
