#!/usr/bin/env bash
# Runs a command as on a machine without some Debian packages: in a mount
# namespace of its own, each folder that holds one of their programs or
# top-level Python modules is covered by an overlay whose whiteouts hide
# them. Nothing outside the command sees a change. Needs root.
#   without-packages.sh PACKAGE... -- COMMAND...
# Exit status: the command's; 3 when this machine cannot hide them so.
set -euo pipefail

# The namespace, and the overlays in it, end with the command; the folder of
# whiteouts is removed after.
if [[ -z ${PLVK_WITHOUT_MASK:-} ]]; then
    if ! unshare -m true 2>/dev/null; then
        echo "without-packages.sh: no mount namespace here (unshare -m needs root)" >&2
        exit 3
    fi
    mask=$(mktemp -d "${TMPDIR:-/tmp}/plvk-without.XXXXXX")
    trap 'rm -rf "$mask"' EXIT
    status=0
    PLVK_WITHOUT_MASK=$mask unshare -m --propagation private "$0" "$@" || status=$?
    exit "$status"
fi
mask=$PLVK_WITHOUT_MASK
unset PLVK_WITHOUT_MASK

packages=()
while [[ $# -gt 0 && $1 != -- ]]; do
    packages+=("$1")
    shift
done
if [[ $# -lt 2 ]]; then
    echo "usage: without-packages.sh PACKAGE... -- COMMAND..." >&2
    exit 2
fi
shift

python=/usr/lib/python3/dist-packages
declare -A folders
hidden=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || continue
    names=""
    while read -r path; do
        case $path in
        /bin/* | /sbin/* | /usr/bin/* | /usr/sbin/*)
            [[ ${path#*bin/} != */* && (-f $path || -L $path) ]] || continue ;;
        "$python"/*)
            [[ ${path#"$python"/} != */* ]] || continue ;;
        *) continue ;;
        esac
        # /bin is /usr/bin on a merged /usr: one overlay for both names.
        folder=$(realpath "$(dirname "$path")")
        name=$(basename "$path")
        [[ -e $mask$folder/$name ]] && continue
        mkdir -p "$mask$folder"
        mknod "$mask$folder/$name" c 0 0
        folders[$folder]=1
        names+=" $folder/$name"
    done < <(dpkg-query -L "$package")
    [[ -z $names ]] || hidden+=("$package:$names")
done

for folder in "${!folders[@]}"; do
    if ! mount -t overlay plvk-without -o "lowerdir=$mask$folder:$folder" "$folder"; then
        echo "without-packages.sh: cannot lay an overlay over $folder" >&2
        exit 3
    fi
done
printf 'without-packages.sh: hidden: %s\n' "${hidden[@]:-nothing}"
exec "$@"
