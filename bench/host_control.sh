# Sourced by the benchmarks here, tests/e2e/haproxy_rolling_restart.sh and
# tests/install/smoke.sh: starting plvk-host (or a floor) on a free
# loopback port and stopping it cleanly, which use $dir (the run's scratch
# folder) and host_pid; and ending any child process within a time.

# end_within TENTHS PID: SIGTERM to PID, a child of this shell, then success
# when it exits within TENTHS tenths of a second, its status in end_status.
end_within() {
  local tenths=$1 pid=$2
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq "$tenths"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && return 1
  end_status=0
  wait "$pid" 2>/dev/null || end_status=$?
  return 0
}

# start_host TENTHS HOST ARGS...: runs HOST ARGS... with its output in
# $dir/host.stdout and $dir/host.stderr, and sets target to the address it
# listens on, or to nothing when it has not said so within TENTHS tenths of
# a second; tls_target to its first [TLS] listener, when it has one. HOST may
# be a command that execs the server (taskset, valgrind).
start_host() {
  local tenths=$1
  shift
  "$@" >"$dir/host.stdout" 2>"$dir/host.stderr" &
  host_pid=$!
  target='' tls_target=''
  for _ in $(seq "$tenths"); do
    # One line a listener, all written at once; the first is a plain one.
    target=$(sed -n 's/^plvk-\(host\|floor-echo\|floor-uring-echo\): listening on \([^ ]*\)$/\2/p' "$dir/host.stdout" |
      head -n 1)
    tls_target=$(sed -n 's/^plvk-host: listening on \([^ ]*\) (TLS)$/\1/p' "$dir/host.stdout" | head -n 1)
    [ -n "$target" ] && return 0
    kill -0 "$host_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop_host TENTHS [LOG]: SIGTERM, then success only when the host exits
# within TENTHS tenths of a second, with status 0 and the clean stop line last
# in LOG (plvk-floor-echo keeps no log: status 0 is enough without LOG);
# otherwise stop_fault says what went wrong.
stop_host() {
  local tenths=$1 log=${2:-} status last
  stop_fault=
  if ! end_within "$tenths" "$host_pid"; then
    stop_fault="plvk-host did not stop within $((tenths / 10)) s of SIGTERM"
    return 1
  fi
  status=$end_status
  host_pid=
  if [ "$status" -ne 0 ]; then
    stop_fault="plvk-host exited with status $status"
    return 1
  fi
  [ -z "$log" ] && return 0
  last=$(tail -n 1 "$log")
  case "$last" in
    *" plvk-host: stopped; live blocks: 0; open region conversations: 0") return 0 ;;
    *) stop_fault="plvk-host did not stop cleanly: $last"; return 1 ;;
  esac
}
