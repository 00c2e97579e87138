#!/bin/bash
# Keeps the man pages true: every long option plvk-host --help shows and every
# signal it names are in plvk-host.8; every section and key of the example
# configuration and of config.cpp's known-key tables is in plvk-host.ini.5;
# both pages format without a warning where groff or man is installed.
# usage: man_pages_test.sh PLVK_HOST SOURCE_DIR
set -u
host=$1 source=$2
page8=$source/packaging/man/plvk-host.8
page5=$source/packaging/man/plvk-host.ini.5
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

help=$("$host" --help) || fail "plvk-host --help exited with $?"
options=$(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
[ -n "$options" ] || fail "no long option in plvk-host --help"
for option in $options; do
  grep -q -- "Fl \\\\-${option#--}\\b" "$page8" || fail "plvk-host.8 lacks $option"
done
for signal in $(grep -o 'SIG[A-Z0-9]*' <<<"$help" | sort -u) SIGINT SIGTERM; do
  grep -q "Dv $signal\\b" "$page8" || fail "plvk-host.8 lacks $signal"
done
for status in 0 1 2; do
  grep -q "^\\.It $status\$" "$page8" || fail "plvk-host.8 lacks exit status $status"
done
grep -q 'Ev PLVK_HOST_FAIL_ALLOCATION' "$page8" || fail "plvk-host.8 lacks PLVK_HOST_FAIL_ALLOCATION"

# Keys of the example, commented out or not, and its sections.
example_keys=$(sed -n 's/^[#;]\{0,1\} *\([a-z][a-z-]*\) *=.*/\1/p' "$source/examples/plvk-host.ini")
sections=$(sed -n 's/^\[\([A-Za-z]*\)\]$/\1/p' "$source/examples/plvk-host.ini")
table_keys=$(awk '/Keys\[\] = \{/ { inside = 1 } inside { print } inside && /\};/ { inside = 0 }' \
  "$source/plvk-host/config/config.cpp" | grep -o '"[a-z-]*"' | tr -d '"')
[ -n "$table_keys" ] || fail "no key table found in config.cpp"
for key in $(sort -u <<<"$example_keys"$'\n'"$table_keys"); do
  grep -q "^\\.It Cm $key\\b" "$page5" || fail "plvk-host.ini.5 lacks key $key"
done
for section in $sections; do
  grep -q "^\\.Ss \\[$section\\]" "$page5" || fail "plvk-host.ini.5 lacks section [$section]"
done

for page in "$page8" "$page5"; do
  if command -v groff >/dev/null; then
    warnings=$(groff -mandoc -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff on $page: $warnings"
  fi
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man on $page: $warnings"
  fi
done
command -v groff >/dev/null || echo "groff not installed: formatting not checked"

[ "$failures" -eq 0 ] && echo "man pages: every option, signal, section and key described"
exit $((failures > 0))
