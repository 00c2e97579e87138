#!/bin/bash
# Keeps the tools' man pages true: every long option each tool's --help shows
# is in its page, as are the exit statuses and plvk-ctl's environment
# variable; each page formats without a warning where groff is installed.
# usage: man_pages_test.sh PLVK_CTL PLVK_TRACE SOURCE_DIR
set -u
ctl=$1 trace=$2 source=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for tool in "$ctl" "$trace"; do
  name=$(basename "$tool")
  page=$source/packaging/man/$name.1
  [ -f "$page" ] || { fail "no man page $page"; continue; }
  help=$("$tool" --help) || fail "$name --help exited with $?"
  options=$(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
  [ -n "$options" ] || fail "no long option in $name --help"
  for option in $options; do
    grep -q -- "\\\\-\\\\-${option#--}\\b" "$page" || fail "$name.1 lacks $option"
  done
  for status in 0 1 2; do
    grep -q "^\\.B $status\$" "$page" || fail "$name.1 lacks exit status $status"
  done
  if command -v groff >/dev/null; then
    warnings=$(groff -mandoc -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff on $page: $warnings"
  fi
done
grep -q 'PLVK_CTL_SOCKET' "$source/packaging/man/plvk-ctl.1" || fail "plvk-ctl.1 lacks PLVK_CTL_SOCKET"
grep -q 'PLVK_CTL_SOCKET' <<<"$("$ctl" --help)" || fail "plvk-ctl --help lacks PLVK_CTL_SOCKET"

[ "$failures" -eq 0 ] && echo "tool man pages: every option and exit status described"
exit $((failures > 0))
