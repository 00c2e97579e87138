# shellcheck shell=bash
# Sourced by the benchmarks here (netfaults.sh has a rig of its own): a
# scratch folder removed at exit with the processes still running in it, the
# common part of a host configuration, and a wait for the port a program
# says it took; with host_control.sh's start and stop of the host.
# shellcheck source=host_control.sh
. "$(dirname "${BASH_SOURCE[0]}")/host_control.sh"

# The variables, each a pid or some pids (an array or words), whose
# processes the exit kills; a script adds its own.
exit_kills=(host_pid)

# make_scratch NAME: dir (and scratch, which keeps it when a script moves dir
# to a folder of one run below it), a new folder, removed at exit once every
# process of exit_kills is killed.
make_scratch() {
  dir=$(mktemp -d "${TMPDIR:-/tmp}/plvk-$1-XXXXXX")
  scratch=$dir
  host_pid=
  trap clean_scratch EXIT
}

clean_scratch() {
  local name pid
  for name in "${exit_kills[@]}"; do
    for pid in $(eval "echo \${${name}[*]:-}"); do
      kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
  done
  rm -rf "$scratch"
}

# host_ini TIMEOUT [LINE...]: a configuration's [Host], with the log and the
# host's own trace output in $dir and the LINEs, then [Operation] with
# TIMEOUT; the caller's sections follow it.
host_ini() {
  local timeout=$1 line
  shift
  printf '[Host]\nlog = %s\ntrace-output = %s\n' "$dir/host.log" "$dir/host-trace.log"
  for line in "$@"; do printf '%s\n' "$line"; done
  printf '[Operation]\ntimeout = %s\n' "$timeout"
}

# said_port PID FILE PATTERN [TENTHS]: waits up to TENTHS tenths of a second
# (100) for PID to write a line to FILE that the sed PATTERN matches, its \1
# the port or address taken, and sets port_said; fails when PID ends first or
# the time runs out.
said_port() {
  port_said=
  for _ in $(seq "${4:-100}"); do
    port_said=$(sed -n "s/$3/\\1/p" "$2")
    [ -n "$port_said" ] && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
