#!/bin/bash
# Every man page rendered by groff and by man, neither with a warning.
# Exit 77 (skipped) without them.
# usage: man_pages_render_test.sh SOURCE_DIR
set -u
missing=()
command -v groff >/dev/null || missing+=("groff (package groff-base)")
command -v man >/dev/null || missing+=("man (package man-db)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "skipped: not installed: ${missing[*]}"
  exit 77
fi

failures=0
for page in "$1"/packaging/man/*.[0-9]; do
  base=$(basename "$page")
  warnings=$(groff -mandoc -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "FAIL: groff on $base: $warnings"; failures=$((failures + 1)); }
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "FAIL: man on $base: $warnings"; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] && echo "man pages: groff and man render every page without a warning"
exit $((failures > 0))
