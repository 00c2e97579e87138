#!/bin/bash
# Keeps the man pages true and alike. Every program's page, held against its
# --help: each long option and signal the help names, each exit status and
# environment variable, both ways; the help within 80 columns and named by a
# usage error. Every page: mdoc, its version, the usual section order
# (man_pages_render_test.sh renders them). plvk-host.ini.5: every section and
# key of the example configuration and of config.cpp's known-key tables.
# usage: man_pages_test.sh SOURCE_DIR VERSION PROGRAM...
set -u
source=$1 version=$2
shift 2
man_dir=$source/packaging/man
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The help's paragraph under a heading ("Exit status:"), on one line; it ends
# at a blank line or at the next "Word:" heading.
help_paragraph() {
  awk -v heading="$2" 'index($0, heading) { inside = 1; $0 = substr($0, index($0, heading) + length(heading)) }
       inside && (/^$/ || /^[A-Z][a-z ]*:/) && !first { exit }
       inside { printf "%s ", $0; first = 0 }' first=1 <<<"$1"
}

# The numbers that open each status in the help's "Exit status:" paragraph.
help_statuses() {
  help_paragraph "$1" "Exit status:" | grep -oE '(^ *|[:;,] )[0-9]+ ' | grep -oE '[0-9]+' | sort -u
}

# Names like PLVK_CTL_SOCKET anywhere, and every upper-case name of the
# "Environment:" paragraph (TZ).
help_variables() {
  { grep -oE '\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b' <<<"$1"
    help_paragraph "$1" "Environment:" | grep -oE '\b[A-Z][A-Z0-9_]+\b'; } | sort -u
}

# The tagged items of one .Sh section of an mdoc page.
section_items() {
  awk -v name="$2" '/^\.Sh / { inside = ($0 == ".Sh " name) } inside && /^\.It / { print }' "$1"
}

check_program() {
  local program=$1 name page help errors option status variable signal
  name=$(basename "$program")
  page=$(ls "$man_dir/$name".[18] 2>/dev/null | head -n 1)
  [ -n "$page" ] || { fail "no man page for $name in $man_dir"; return; }
  help=$("$program" --help) || fail "$name --help exited with $?"
  awk -v n="$name" 'length > 80 { print "FAIL: " n " --help line " NR " is " length " columns" }' \
    <<<"$help" | grep . && failures=$((failures + 1))

  # Items with their escaped dashes plain: ".It Fl -disconnect-every Ar d",
  # where Fl adds the option's first dash.
  local items
  items=$(grep '^\.It ' "$page" | sed 's/\\-/-/g')
  for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -qE -- "Fl -${option#--}( |$)" <<<"$items" || fail "$(basename "$page") lacks $option"
  done
  for option in $(grep -oE -- 'Fl -[a-z][a-z-]*' <<<"$items" | sed 's/^Fl -//' | sort -u); do
    grep -q -- "--$option\\b" <<<"$help" || fail "$name --help lacks --$option, which its page has"
  done

  for signal in $(grep -oE 'SIG[A-Z0-9]+' <<<"$help" | sort -u); do
    grep -qE "Dv $signal( |$)" "$page" || fail "$(basename "$page") lacks $signal"
  done

  local page_statuses statuses
  statuses=$(help_statuses "$help")
  page_statuses=$(section_items "$page" "EXIT STATUS" | sed -n 's/^\.It \([0-9][0-9]*\)$/\1/p' | sort -u)
  [ -n "$statuses" ] || fail "$name --help names no exit status"
  [ "$statuses" = "$page_statuses" ] ||
    fail "exit statuses: $name --help has $(echo $statuses), its page $(echo $page_statuses)"

  local page_variables
  page_variables=$(section_items "$page" ENVIRONMENT | sed -n 's/^\.It Ev \([A-Z_0-9]*\).*/\1/p')
  for variable in $page_variables; do
    grep -qw -- "$variable" <<<"$help" || fail "$name --help lacks $variable, which its page has"
  done
  for variable in $(help_variables "$help"); do
    grep -qx -- "$variable" <<<"$page_variables" ||
      fail "$(basename "$page") ENVIRONMENT lacks $variable"
  done

  errors=$("$program" --no-such-option 2>&1 >/dev/null)
  status=$?
  [ "$status" -eq 2 ] || fail "$name --no-such-option exited with $status, not 2"
  grep -q -- "--help" <<<"$errors" || fail "$name's usage error does not point to --help: $errors"
}

check_format() {
  local page=$1 base title section sections order previous=0 rank heading
  base=$(basename "$page")
  title=${base%.*} section=${base##*.}
  [ "$(sed -n 1p "$page" | cut -d' ' -f1)" = .Dd ] || fail "$base does not begin with .Dd (mdoc)"
  grep -q '^\.TH' "$page" && fail "$base uses .TH: every page is mdoc"
  grep -qx "\\.Dt ${title^^} $section" "$page" || fail "$base lacks .Dt ${title^^} $section"
  grep -qx "\\.Os tonq-plvk $version" "$page" || fail "$base lacks .Os tonq-plvk $version"
  # Sections a page adds (SIGNALS, COMMANDS, ...) go after DESCRIPTION.
  order="NAME SYNOPSIS DESCRIPTION * ENVIRONMENT FILES EXIT_STATUS EXAMPLES SEE_ALSO"
  while read -r heading; do
    heading=${heading// /_}
    rank=$(tr ' ' '\n' <<<"$order" | grep -nx -- "$heading" | cut -d: -f1)
    [ -n "$rank" ] || rank=4
    [ "$rank" -ge "$previous" ] || fail "$base: section ${heading//_/ } out of order"
    previous=$rank
  done < <(sed -n 's/^\.Sh //p' "$page")
  sections=$(sed -n 's/^\.Sh //p' "$page" | tr '\n' ' ')
  [[ $sections == "NAME "* ]] || fail "$base does not begin with NAME"
  [[ $sections == *"SEE ALSO " ]] || fail "$base does not end with SEE ALSO"
}

check_configuration_page() {
  local page5=$man_dir/plvk-host.ini.5 example=$source/examples/plvk-host.ini key section
  local example_keys sections table_keys
  # Keys of the example, commented out or not, and its sections.
  example_keys=$(sed -n 's/^[#;]\{0,1\} *\([a-z][a-z-]*\) *=.*/\1/p' "$example")
  sections=$(sed -n 's/^\[\([A-Za-z]*\)\]$/\1/p' "$example")
  table_keys=$(awk '/Keys\[\] = \{/ { inside = 1 } inside { print } inside && /\};/ { inside = 0 }' \
    "$source/plvk-host/config/config.cpp" "$source/plvk-host/config/tls_settings.h" \
    "$source/plvk-host/config/log_settings.h" | grep -o '"[a-z-]*"' | tr -d '"')
  [ -n "$table_keys" ] || fail "no key table found in config.cpp"
  for key in $(sort -u <<<"$example_keys"$'\n'"$table_keys"); do
    grep -q "^\\.It Cm $key\\b" "$page5" || fail "plvk-host.ini.5 lacks key $key"
  done
  for section in $sections; do
    grep -q "^\\.Ss \\[$section\\]" "$page5" || fail "plvk-host.ini.5 lacks section [$section]"
  done
}

for program in "$@"; do check_program "$program"; done
for page in "$man_dir"/*.[0-9]; do check_format "$page"; done
check_configuration_page

[ "$failures" -eq 0 ] && echo "man pages: every option, status, variable, section and key described"
exit $((failures > 0))
