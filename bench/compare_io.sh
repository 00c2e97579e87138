# shellcheck shell=bash
# Sourced by compare.sh, after its helpers: parts 12 to 16, plvk-host with
# its conversations on epoll (PLVK_HOST_IO=epoll) and on io_uring
# (PLVK_HOST_IO=io_uring) in turn within each round, pinned and loaded as the
# parts they follow. Where the host cannot have io_uring, its log says why,
# and the io_uring rows say so and are skipped.

syscall_requests=${PLVK_COMPARE_SYSCALL_REQUESTS:-64000}
waiting=${PLVK_COMPARE_WAITING:-$idle}
for check in "SYSCALL_REQUESTS $syscall_requests 1000 10000000" "WAITING $waiting 1 10000"; do
  set -- $check
  if ! [ "$2" -ge "$3" ] 2>/dev/null || [ "$2" -gt "$4" ]; then
    echo "compare.sh: PLVK_COMPARE_$1 must be a number from $3 to $4" >&2
    exit 2
  fi
done

# What the host logs when a ring cannot be had, for the process or a worker.
ring_refusals='io_uring cannot be had|io_uring not used|its conversations use epoll|receive buffers; epoll'
uring_why='' uring_probed=

# Sets uring_why to why this host cannot have io_uring here, or to nothing,
# from one host started for it; once a run.
probe_uring() {
  [ -n "$uring_probed" ] && return 0
  uring_probed=yes
  server_io=io_uring
  start_server tonq-plvk 1
  server_io=
  local line
  line=$(grep -m 1 -E "$ring_refusals" "$log")
  stop_server
  [ -n "$line" ] && uring_why=${line#* plvk-host: }
  return 0
}

# After a run with PLVK_HOST_IO=io_uring: its conversations must have been on
# the ring, or its figures would be epoll's under io_uring's name.
ring_check() {
  local line
  line=$(grep -m 1 -E "$ring_refusals" "$dir/host.log")
  [ -z "$line" ] || fail "plvk-host with PLVK_HOST_IO=io_uring did not use the ring: ${line#* plvk-host: }"
}

path_name() {
  case $1 in
    host-epoll) echo "plvk-host epoll" ;;
    host-uring) echo "plvk-host io_uring" ;;
    floor) echo "epoll floor" ;;
    floor-uring) echo "io_uring floor" ;;
    haproxy) echo HAProxy ;;
    *) echo "$1" ;;
  esac
}

path_io() { [ "$1" = host-uring ] && echo io_uring || echo epoll; }

# The paths of a part, less those this machine or build cannot have, and
# skipped_note to say which and why.
paths_here() {
  local path
  paths=() skipped_note=
  for path in "$@"; do
    if [ "$path" = host-uring ] && [ -n "$uring_why" ]; then
      skipped_note+="; plvk-host io_uring skipped: $uring_why"
    elif [ "$path" = floor-uring ] && [ ! -x "$floor_uring" ]; then
      skipped_note+="; the io_uring floor skipped: plvk-floor-uring-echo is not built (no liburing)"
    elif [ "$path" = haproxy ] && [ -z "$haproxy" ]; then
      skipped_note+="; HAProxy skipped: haproxy is not installed (apt-get install haproxy)"
    else
      paths+=("$path")
    fi
  done
}

# "mean halfwidth" of per-round ratios: their mean and about 95% either side
# (two standard errors), the noise a ratio of means is read against.
ratio_noise() {
  awk -v r="$*" 'BEGIN { n = split(r, x, " "); for (i = 1; i <= n; i++) s += x[i]; m = s / n
    for (i = 1; i <= n; i++) v += (x[i] - m) ^ 2; sd = n > 1 ? sqrt(v / (n - 1)) : 0
    printf "%.3f %.3f", m, 2 * sd / sqrt(n) }'
}

# within_noise RATIO HALFWIDTH: yes when RATIO is 1 or more, or short of it
# by less than the noise.
within_noise() { awk -v r="$1" -v h="$2" 'BEGIN { print (r + h >= 1 ? "yes" : "no") }'; }

# The rows of "io_uring against epoll host" for a part: the ratio of means,
# with the noise of the per-round ratios.
no_worse_row() {
  local measure=$1 uring=$2 epoll=$3 per_round=$4 unit=${5:-req/s} r mean half
  r=$(ratio "$uring" "$epoll")
  read -r _ half <<<"$(ratio_noise "$per_round")"
  row "$measure" "$r +-$half ($(thousands "$uring") / $(thousands "$epoll") $unit)" \
    ">= 1.00 within noise" "$(within_noise "$r" "$half")"
}

uring_skipped_row() {
  row "$1" "skipped (plvk-host said: $uring_why)" "$2" "-"
}

# io_echo_run PATH WORKERS: timed_run's figures for one path.
io_echo_run() {
  case $1 in
    host-*)
      server_io=$(path_io "$1")
      timed_run tonq-plvk "$2" "$connections"
      server_io=
      [ "$1" = host-uring ] && ring_check
      ;;
    *) timed_run "$1" "$2" "$connections" ;;
  esac
}

io_echo_part() {
  probe_uring
  paths_here host-epoll host-uring floor floor-uring
  echo "12. echo, epoll and io_uring: plvk-host + tonq-plvk on each, plvk-floor-echo and" \
    "plvk-floor-uring-echo, at 1 and 4 threads, $connections connections, sizes $sizes, pipeline" \
    "$pipeline, $seconds s a run, $rounds rounds, the paths in turn; $placement$skipped_note"
  local workers round i path count=${#paths[@]} line text
  local -A rates cpus rate_of cpu_of per_round
  for workers in 1 4; do
    rates=() cpus=() per_round=()
    text=$(threads_text "$workers")
    for round in $(seq "$rounds"); do
      line="   $text, round $round:"
      local -A this=()
      for i in $(seq 0 $((count - 1))); do
        path=${paths[(round - 1 + i) % count]}
        io_echo_run "$path" "$workers"
        rates[$path]+="$rate " cpus[$path]+="$cpu " this[$path]=$rate
        line+=" $(path_name "$path") $rate ($cpu us CPU),"
      done
      for path in floor floor-uring host-epoll; do
        [ -n "${this[host-uring]:-}" ] && [ -n "${this[$path]:-}" ] &&
          per_round[$path]+="$(ratio "${this[host-uring]}" "${this[$path]}") "
      done
      echo "${line%,} requests/s"
    done
    line="   $text, means:"
    for path in "${paths[@]}"; do
      rate_of[$path,$workers]=$(mean_of "${rates[$path]}") cpu_of[$path,$workers]=$(mean_of "${cpus[$path]}")
      line+=" $(path_name "$path") ${rate_of[$path,$workers]} (${cpu_of[$path,$workers]} us CPU a request),"
    done
    echo "${line%,} requests/s"
    io_echo_rows "$workers"
  done
}

# The summary rows of part 12 at WORKERS threads, from io_echo_part's locals.
io_echo_rows() {
  local workers=$1 text r goal=- cpu_line='' path
  text=$(threads_text "$workers")
  [ "$workers" -eq 4 ] && goal=">= 1.15"
  for path in "${paths[@]}"; do
    cpu_line+="$(path_name "$path") ${cpu_of[$path,$workers]}, "
  done
  row "echo CPU a request (us), $text" "${cpu_line%, }" "-" "-"
  if [ -n "$uring_why" ]; then
    uring_skipped_row "echo io_uring host / epoll floor, $text" "$goal"
    uring_skipped_row "echo io_uring host / epoll host, $text" ">= 1.00 within noise"
    return 0
  fi
  local uring=${rate_of[host-uring,$workers]}
  r=$(ratio "$uring" "${rate_of[floor,$workers]}")
  echo "   $text: io_uring host / epoll floor $r"
  row "echo io_uring host / epoll floor, $text" \
    "$r ($(thousands "$uring") / $(thousands "${rate_of[floor,$workers]}") req/s)" "$goal" \
    "$([ "$goal" = - ] && echo - || meets "$r" '>=' 1.15)"
  if [ -n "${rate_of[floor-uring,$workers]:-}" ]; then
    r=$(ratio "$uring" "${rate_of[floor-uring,$workers]}")
    echo "   $text: io_uring host / io_uring floor $r;" \
      "io_uring floor / epoll floor $(ratio "${rate_of[floor-uring,$workers]}" "${rate_of[floor,$workers]}")"
    row "echo io_uring host / io_uring floor, $text" \
      "$r ($(thousands "$uring") / $(thousands "${rate_of[floor-uring,$workers]}") req/s)" "-" "-"
  fi
  echo "   $text: io_uring host / epoll host $(ratio "$uring" "${rate_of[host-epoll,$workers]}")"
  no_worse_row "echo io_uring host / epoll host, $text" "$uring" "${rate_of[host-epoll,$workers]}" \
    "${per_round[host-epoll]}"
}

# io_relay_run ROUTE WORKERS: relay_run's figures, ROUTE straight, haproxy,
# host-epoll or host-uring.
io_relay_run() {
  case $1 in
    host-*)
      server_io=$(path_io "$1")
      relay_run plvk-host "$2"
      server_io=
      [ "$1" = host-uring ] && ring_check
      ;;
    *) relay_run "$1" "$2" ;;
  esac
}

io_relay_part() {
  probe_uring
  paths_here straight haproxy host-epoll host-uring
  echo "13. relay, epoll and io_uring: plvk-load --region kv, $relay_connections connections, sizes" \
    "$sizes, pipeline $pipeline, $seconds s a run, $rounds rounds a thread count, the routes in" \
    "turn (straight, HAProxy, plvk-host on epoll, on io_uring); $relay_placement;" \
    "$relay_load_threads plvk-load threads$skipped_note"
  start_kv "${kv_pin[@]}"
  local workers round i path count=${#paths[@]} line text
  local -A rates rate_of p99_of per_round
  for workers in 1 4; do
    rates=() per_round=()
    local -A p99s=()
    text=$(threads_text "$workers")
    for round in $(seq "$rounds"); do
      line="   $text, round $round:"
      local -A this=()
      for i in $(seq 0 $((count - 1))); do
        path=${paths[(round - 1 + i) % count]}
        io_relay_run "$path" "$workers"
        rates[$path]+="$rate " p99s[$path]+="$p99 " this[$path]=$rate
        line+=" $(path_name "$path") $rate (p99 $p99 us),"
      done
      for path in haproxy straight host-epoll; do
        [ -n "${this[host-uring]:-}" ] && [ -n "${this[$path]:-}" ] &&
          per_round[$path]+="$(ratio "${this[host-uring]}" "${this[$path]}") "
      done
      echo "${line%,} requests/s"
    done
    line="   $text, means:"
    for path in "${paths[@]}"; do
      rate_of[$path,$workers]=$(mean_of "${rates[$path]}") p99_of[$path,$workers]=$(mean_of "${p99s[$path]}")
      line+=" $(path_name "$path") ${rate_of[$path,$workers]} (p99 ${p99_of[$path,$workers]} us),"
    done
    echo "${line%,} requests/s"
    io_relay_rows "$workers"
  done
  stop_kv
}

io_relay_rows() {
  local workers=$1 text r goal=-
  text=$(threads_text "$workers")
  [ "$workers" -eq 4 ] && goal=">= 1.30"
  if [ -n "$uring_why" ]; then
    uring_skipped_row "relay io_uring host / HAProxy, $text" "$goal"
    uring_skipped_row "relay io_uring host / epoll host, $text" ">= 1.00 within noise"
    return 0
  fi
  local uring=${rate_of[host-uring,$workers]}
  if [ -n "${rate_of[haproxy,$workers]:-}" ]; then
    r=$(ratio "$uring" "${rate_of[haproxy,$workers]}")
    echo "   $text: io_uring host / HAProxy $r (epoll host / HAProxy" \
      "$(ratio "${rate_of[host-epoll,$workers]}" "${rate_of[haproxy,$workers]}"))"
    row "relay io_uring host / HAProxy, $text" \
      "$r ($(thousands "$uring") / $(thousands "${rate_of[haproxy,$workers]}") req/s)" "$goal" \
      "$([ "$goal" = - ] && echo - || meets "$r" '>=' 1.3)"
  else
    row "relay io_uring host / HAProxy, $text" "skipped (no haproxy)" "$goal" "-"
  fi
  r=$(ratio "$uring" "${rate_of[straight,$workers]}")
  echo "   $text: io_uring host / straight $r; io_uring host / epoll host" \
    "$(ratio "$uring" "${rate_of[host-epoll,$workers]}")"
  row "relay io_uring host / straight, $text" \
    "$r ($(thousands "$uring") / $(thousands "${rate_of[straight,$workers]}") req/s)" "-" "-"
  no_worse_row "relay io_uring host / epoll host, $text" "$uring" "${rate_of[host-epoll,$workers]}" \
    "${per_round[host-epoll]}"
  row "relay p99, io_uring host / epoll host, $text" \
    "${p99_of[host-uring,$workers]} us / ${p99_of[host-epoll,$workers]} us" "-" "-"
}

# How system calls are counted: perf's tracepoints, exact and all but free,
# where the kernel lets this user have them; else strace -c, exact too but
# slowing every call (the figures then come with a note); else none.
syscall_tool='' syscall_events=''
syscall_groups='wait:epoll_wait,epoll_pwait,epoll_pwait2 enter:io_uring_enter'
syscall_groups+=' read:read,readv,recvfrom,recvmsg write:write,writev,sendto,sendmsg ctl:epoll_ctl futex:futex'
choose_syscall_tool() {
  [ -n "$syscall_tool" ] && return 0
  syscall_tool=none
  local group names name events=raw_syscalls:sys_enter
  for group in $syscall_groups; do
    names=${group#*:}
    for name in ${names//,/ }; do events+=",syscalls:sys_enter_$name"; done
  done
  if command -v perf >/dev/null; then
    if perf stat -x, -e "$events" true >/dev/null 2>&1; then
      syscall_tool=perf syscall_events=$events
    elif perf stat -x, -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
      syscall_tool=perf syscall_events=raw_syscalls:sys_enter
    fi
  fi
  [ "$syscall_tool" = none ] && command -v strace >/dev/null && syscall_tool=strace
  return 0
}

# syscalls_of_run PID CLIENTS EACH THREADS: sets run_calls to "TOTAL WAIT
# ENTER READ WRITE CTL FUTEX", the system calls of process PID (every thread)
# over one plvk-load run of EACH requests on each of CLIENTS connections to
# target, run by the words of count_pin; load_region is what it expects.
count_pin=()
syscalls_of_run() {
  local pid=$1 clients=$2 each=$3 load_count=$4 out=$scratch/syscalls.txt counter output
  rm -f "$out"
  if [ "$syscall_tool" = perf ]; then
    perf stat -x, -o "$out" -e "$syscall_events" -p "$pid" >/dev/null 2>&1 &
  else
    strace -f -c -q -o "$out" -p "$pid" >/dev/null 2>&1 &
  fi
  counter=$!
  sleep 0.5
  if ! output=$(timeout 600 "${count_pin[@]}" "$load" --target "$target" --connections "$clients" \
      --requests "$each" --sizes "$sizes" --threads "$load_count" --region "$load_region" --json 2>&1); then
    kill -INT "$counter" 2>/dev/null
    wait "$counter"
    fail "plvk-load failed in a counted run: $output"
  fi
  kill -INT "$counter" 2>/dev/null
  wait "$counter"
  [ -s "$out" ] || fail "$syscall_tool wrote no count"
  run_calls=$(awk -v tool="$syscall_tool" -v groups="$syscall_groups" '
    BEGIN { n = split(groups, g, " "); for (i = 1; i <= n; i++) {
        split(g[i], kv, ":"); m = split(kv[2], names, ",")
        for (j = 1; j <= m; j++) group[names[j]] = i } }
    tool == "perf" { split($0, f, ","); name = f[3]; count = f[1] + 0
      if (name == "raw_syscalls:sys_enter") total += count
      else { sub(/^syscalls:sys_enter_/, "", name); if (name in group) sum[group[name]] += count } }
    tool == "strace" && $NF == "total" { total = $4 }
    tool == "strace" && $4 ~ /^[0-9]+$/ && $NF != "total" && ($NF in group) { sum[group[$NF]] += $4 }
    END { line = total + 0; for (i = 1; i <= n; i++) line = line " " sum[i] + 0; print line }' "$out")
}

# start_path PATH WORKERS PIN...: the server of PATH (host-epoll, host-uring,
# floor, floor-uring, haproxy) with WORKERS threads, run by the words PIN;
# sets path_pid. region_backend, when set, is the host's region.
start_path() {
  local path=$1 workers=$2
  shift 2
  case $path in
    host-*)
      server_io=$(path_io "$path") server_command=("$@" "$host")
      start_server tonq-plvk "$workers"
      server_io='' server_command=()
      path_pid=$host_pid
      ;;
    floor*)
      server_command=("$@" "$(server_binary "$path")")
      start_server "$path" "$workers"
      server_command=()
      path_pid=$host_pid
      ;;
    haproxy)
      start_haproxy "$workers" "$@"
      path_pid=$haproxy_pid
      ;;
  esac
}

stop_path() {
  case $1 in
    haproxy) stop_haproxy ;;
    host-uring) stop_server; ring_check ;;
    *) stop_server ;;
  esac
}

# syscalls_per_request PATH WORKERS CLIENTS THREADS PIN...: one server, two
# counted runs, the second twice as long; sets calls_result to the system
# calls of one extra request, "TOTAL WAIT ENTER READ WRITE CTL FUTEX".
syscalls_per_request() {
  local path=$1 workers=$2 clients=$3 load_count=$4 each short
  shift 4
  each=$((syscall_requests / clients > 0 ? syscall_requests / clients : 1))
  start_path "$path" "$workers" "$@"
  syscalls_of_run "$path_pid" "$clients" "$each" "$load_count"
  short=$run_calls
  syscalls_of_run "$path_pid" "$clients" $((2 * each)) "$load_count"
  stop_path "$path"
  calls_result=$(awk -v a="$short" -v b="$run_calls" -v n=$((clients * each)) 'BEGIN {
    k = split(a, x, " "); split(b, y, " ")
    for (i = 1; i <= k; i++) printf "%s%.2f", (i > 1 ? " " : ""), (y[i] - x[i]) / n; print "" }')
}

# "2.05 (epoll_wait 0.98, io_uring_enter 0, read 1.02, write 1.00, ...)"
calls_text() {
  local total wait enter read write ctl futex other
  read -r total wait enter read write ctl futex <<<"$1"
  if [ "$syscall_events" = raw_syscalls:sys_enter ] || [ "$syscall_tool" = none ]; then
    echo "$total"
    return
  fi
  other=$(awk -v t="$total" -v a="$wait" -v b="$enter" -v c="$read" -v d="$write" -v e="$ctl" -v f="$futex" \
    'BEGIN { printf "%.2f", t - a - b - c - d - e - f }')
  echo "$total (epoll_wait $wait, io_uring_enter $enter, reads $read, writes $write, epoll_ctl $ctl," \
    "futex $futex, other $other)"
}

# Part 14's system calls: echo and relay, each path, at $connections
# connections with 4 threads and at one connection with one.
io_syscalls() {
  choose_syscall_tool
  if [ "$syscall_tool" = none ]; then
    echo "   system calls: skipped, neither perf (apt-get install linux-perf, with tracepoints" \
      "permitted) nor strace is here"
    row "system calls a request, echo" "skipped (no perf, no strace)" "-" "-"
    return 0
  fi
  local note=
  [ "$syscall_tool" = strace ] && note=" (strace: every call slowed, so fewer are batched than unwatched)"
  echo "   system calls a request, counted by $syscall_tool$note over runs of $syscall_requests and" \
    "twice as many requests, the difference; every thread of the server"
  local path shape workers clients load_count pin
  local -A calls
  for shape in many one; do
    if [ "$shape" = many ]; then
      workers=4 clients=$connections load_count=$load_threads
    else
      workers=1 clients=1 load_count=1
    fi
    paths_here host-epoll host-uring floor floor-uring
    count_pin=("${load_pin[@]}") load_region=echo
    for path in "${paths[@]}"; do
      syscalls_per_request "$path" "$workers" "$clients" "$load_count" "${server_pin[@]}"
      calls[echo,$shape,$path]=$calls_result
      echo "   echo, $(threads_text "$workers"), $clients connections, $(path_name "$path"):" \
        "$(calls_text "$calls_result")"
    done
    paths_here host-epoll host-uring haproxy
    start_kv "${kv_pin[@]}"
    region_backend=tcp:127.0.0.1:$kv_port haproxy_backend=127.0.0.1:$kv_port
    count_pin=("${relay_load_pin[@]}") load_region=kv
    [ "$shape" = many ] && load_count=$relay_load_threads
    pin=("${relay1_pin[@]}")
    [ "$workers" -gt 1 ] && pin=("${relay4_pin[@]}")
    for path in "${paths[@]}"; do
      syscalls_per_request "$path" "$workers" "$clients" "$load_count" "${pin[@]}"
      calls[relay,$shape,$path]=$calls_result
      echo "   relay, $(threads_text "$workers"), $clients connections, $(path_name "$path"):" \
        "$(calls_text "$calls_result")"
    done
    region_backend='' haproxy_backend='' load_region=echo
    stop_kv
  done
  local -A idle_of
  paths_here host-epoll host-uring
  for path in "${paths[@]}"; do
    idle_calls "$path"
    idle_of[$path]=$idle_rate
    echo "   idle, 4 threads, after a short run: $(path_name "$path") $idle_rate system calls in a second"
  done
  if [ -n "${idle_of[host-uring]:-}" ]; then
    row "idle host after a run, system calls a second" \
      "io_uring $(thousands "${idle_of[host-uring]}"), epoll $(thousands "${idle_of[host-epoll]}")" \
      "io_uring <= epoll + 100" "$(meets "${idle_of[host-uring]}" '<=' $((${idle_of[host-epoll]} + 100)))"
  fi
  local kind line
  for kind in echo relay; do
    for shape in many one; do
      line=
      for path in host-epoll host-uring floor floor-uring haproxy; do
        [ -n "${calls[$kind,$shape,$path]:-}" ] && line+="$(path_name "$path") ${calls[$kind,$shape,$path]%% *}, "
      done
      clients=1 workers=1
      [ "$shape" = many ] && clients=$connections workers=4
      row "system calls a request, $kind, $clients conn., $(threads_text "$workers")" "${line%, }" "-" "-"
    done
  done
}

# idle_calls PATH: sets idle_rate, the system calls a second of PATH's
# server (4 threads) over a second with nothing to do, once a short run has
# come and gone: a loop that turns without waiting shows here.
idle_calls() {
  local path=$1 out=$scratch/idle-calls.txt counter output total
  start_path "$path" 4 "${server_pin[@]}"
  output=$(timeout 60 "${load_pin[@]}" "$load" --target "$target" --connections 4 --requests 100 \
    --sizes 0 --threads 1 --json 2>&1) || fail "plvk-load failed before the idle count: $output"
  sleep 0.3
  rm -f "$out"
  if [ "$syscall_tool" = perf ]; then
    perf stat -x, -o "$out" -e raw_syscalls:sys_enter -p "$path_pid" >/dev/null 2>&1 &
  else
    strace -f -c -q -o "$out" -p "$path_pid" >/dev/null 2>&1 &
  fi
  counter=$!
  sleep 1
  kill -INT "$counter" 2>/dev/null
  wait "$counter"
  stop_path "$path"
  if [ "$syscall_tool" = perf ]; then
    total=$(awk -F, '$3 == "raw_syscalls:sys_enter" { print $1 + 0 }' "$out")
  else
    total=$(awk '$NF == "total" { print $4 }' "$out")
  fi
  idle_rate=${total:-0}
}

# Part 14's instructions: callgrind's Ir a request as part 3 counts them
# (one worker thread, host and load on one CPU), echo on every path and the
# kv relay of part 8 on both host paths.
io_instructions() {
  have_valgrind "   instructions" "Ir a request, echo, each path" "-" || return 0
  echo "   callgrind Ir a request (user space only: what the kernel does for a call is not in" \
    "it), 1 thread, $ir_connections connections, sizes 0,64,1024"
  local path per line='' relay_line=''
  paths_here host-epoll host-uring floor floor-uring
  for path in "${paths[@]}"; do
    if [ "$path" = host-epoll ] && [ -n "$echo_ir" ]; then
      per=$echo_ir
    else
      case $path in
        host-*) server_io=$(path_io "$path"); ir_per_request tonq-plvk "$ir_requests" ;;
        *) ir_per_request "$path" "$ir_requests" ;;
      esac
      server_io=
      [ "$path" = host-uring ] && ring_check
      read -r per _ <<<"$ir_result"
    fi
    echo "   echo, $(path_name "$path"): $per Ir a request"
    line+="$(path_name "$path") $(thousands "$per"), "
  done
  row "Ir a request, echo" "${line%, }" "-" "-"
  paths_here host-epoll host-uring
  start_kv "${kv_pin[@]}"
  region_backend=tcp:127.0.0.1:$kv_port load_region=kv
  for path in "${paths[@]}"; do
    server_io=$(path_io "$path")
    ir_per_request tonq-plvk "$relay_ir_requests"
    server_io=
    [ "$path" = host-uring ] && ring_check
    read -r per _ <<<"$ir_result"
    echo "   relay, $(path_name "$path"): $per Ir a request"
    relay_line+="$(path_name "$path") $(thousands "$per"), "
  done
  region_backend='' load_region=echo
  stop_kv
  row "Ir a request, relay" "${relay_line%, }" "-" "-"
}

io_count_part() {
  probe_uring
  echo "14. counts, epoll and io_uring: system calls and instructions a request, echo and kv" \
    "relay, each path"
  [ -n "$uring_why" ] && echo "   plvk-host io_uring skipped: $uring_why"
  io_syscalls
  io_instructions
}

# io_tls_run PATH ROUTE: tls_echo_run on the host of PATH.
io_tls_run() {
  server_io=$(path_io "$1")
  tls_echo_run "$2"
  server_io=
  [ "$1" = host-uring ] && ring_check
  return 0
}

io_tls_part() {
  probe_uring
  make_certificate
  paths_here host-epoll host-uring
  echo "15. TLS echo, epoll and io_uring: as part 9 (a plain and a [TLS] listener, $threads host" \
    "threads, $connections connections, sizes 1024), the TLS and the plain route of each path, the" \
    "four in turn within each round; $placement$skipped_note"
  local round i runs=() run count line
  local -A rates rate_of per_round
  for path in "${paths[@]}"; do runs+=("$path:tls" "$path:plain"); done
  count=${#runs[@]}
  for round in $(seq "$rounds"); do
    line="   round $round:"
    local -A this=()
    for i in $(seq 0 $((count - 1))); do
      run=${runs[(round - 1 + i) % count]}
      io_tls_run "${run%%:*}" "${run#*:}"
      rates[$run]+="$rate " this[$run]=$rate
      line+=" $(path_name "${run%%:*}") ${run#*:} $rate,"
    done
    [ -n "${this[host-uring:tls]:-}" ] &&
      per_round[tls]+="$(ratio "${this[host-uring:tls]}" "${this[host-epoll:tls]}") "
    echo "${line%,} requests/s"
  done
  line="   means:"
  for run in "${runs[@]}"; do
    rate_of[$run]=$(mean_of "${rates[$run]}")
    line+=" $(path_name "${run%%:*}") ${run#*:} ${rate_of[$run]},"
  done
  echo "${line%,} requests/s"
  for path in "${paths[@]}"; do
    row "TLS / plain echo, $(path_name "$path"), $threads threads" \
      "$(ratio "${rate_of[$path:tls]}" "${rate_of[$path:plain]}")" "-" "-"
  done
  if [ -n "$uring_why" ]; then
    uring_skipped_row "TLS echo io_uring host / epoll host" ">= 1.00 within noise"
    return 0
  fi
  echo "   TLS io_uring host / epoll host $(ratio "${rate_of[host-uring:tls]}" "${rate_of[host-epoll:tls]}")" \
    "(TLS conversations are on epoll in both)"
  no_worse_row "TLS echo io_uring host / epoll host, $threads threads" "${rate_of[host-uring:tls]}" \
    "${rate_of[host-epoll:tls]}" "${per_round[tls]}"
}

# waiting_clients PORT COUNT SECONDS: COUNT connections that each send half a
# request (its header and half its 1024 bytes of content) and wait SECONDS
# for the rest; "held N" once all are open. In the background.
waiting_clients() {
  python3 - "$@" <<'PYTHON'
import socket, sys, time
port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
half = b"POST /echo WPX/1.0\r\nContent-Length: 1024\r\n\r\n" + b"x" * 512
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(half)
    held.append(s)
print("held", len(held), flush=True)
time.sleep(seconds)
PYTHON
}

# io_memory_run PATH KIND COUNT: sets rest_kib (the host's VmRSS before any
# client) and per (bytes of VmRSS a conversation) with COUNT conversations
# of KIND idle (plvk-load --idle) or waiting (half a request sent) open.
io_memory_run() {
  local path=$1 kind=$2 held=$3 fds_before rss_before fds rss_after
  server_io=$(path_io "$path")
  start_server tonq-plvk "$threads"
  server_io=
  sleep 0.3
  fds_before=$(open_descriptors) rss_before=$(rss_kib)
  if [ "$kind" = idle ]; then
    "${load_pin[@]}" "$load" --target "$target" --idle "$held" --seconds 8 --json >"$dir/clients.out" 2>&1 &
  else
    "${load_pin[@]}" bash -c "$(declare -f waiting_clients); waiting_clients ${target##*:} $held 8" \
      >"$dir/clients.out" 2>&1 &
  fi
  idle_pid=$!
  for _ in $(seq 70); do
    fds=$(open_descriptors)
    [ $((fds - fds_before)) -ge "$held" ] && break
    sleep 0.1
  done
  sleep 0.5
  fds=$(open_descriptors) rss_after=$(rss_kib)
  wait "$idle_pid" || fail "the $kind clients failed: $(cat "$dir/clients.out")"
  idle_pid=
  stop_server
  [ "$path" = host-uring ] && ring_check
  local accepted=$((fds - fds_before))
  [ "$accepted" -gt 0 ] || fail "plvk-host accepted none of the $kind connections"
  rest_kib=$rss_before
  per=$(awk -v a="$rss_after" -v b="$rss_before" -v n="$accepted" 'BEGIN { printf "%.0f", (a - b) * 1024 / n }')
  accepted_count=$accepted
}

io_memory_part() {
  probe_uring
  paths_here host-epoll host-uring
  local most=$((idle > waiting ? idle : waiting)) wanted soft hard note
  wanted=$((most + 256)) soft=$(ulimit -Sn) hard=$(ulimit -Hn)
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$wanted" ]; then
    echo "16. memory, epoll and io_uring: skipped, the hard descriptor limit $hard is under $wanted"
    row "idle conversation RSS, io_uring / epoll host" "skipped (ulimit -Hn $hard)" "io_uring <= epoll" "-"
    return 0
  fi
  note="descriptor limit $soft, enough"
  if [ "$soft" != unlimited ] && [ "$soft" -lt "$wanted" ]; then
    ulimit -Sn "$wanted" && note="descriptor limit raised from $soft to $wanted for host and clients"
  fi
  local kinds=(idle waiting)
  if ! command -v python3 >/dev/null; then
    kinds=(idle)
    note+="; the waiting conversations skipped: python3 is missing"
  fi
  echo "16. memory, epoll and io_uring: plvk-host's VmRSS before and with $idle idle conversations" \
    "(nothing sent) and $waiting waiting ones (half a request sent, the rest awaited), tonq-plvk," \
    "$threads host threads, each path; $note$skipped_note"
  local kind path count
  local -A per_of rest_of
  for kind in "${kinds[@]}"; do
    count=$idle
    [ "$kind" = waiting ] && count=$waiting
    for path in "${paths[@]}"; do
      io_memory_run "$path" "$kind" "$count"
      per_of[$kind,$path]=$per rest_of[$path]=$rest_kib
      echo "   $kind, $(path_name "$path"): VmRSS $rest_kib KiB at rest, $per bytes a conversation" \
        "($accepted_count open)"
    done
  done
  for kind in "${kinds[@]}"; do
    local goal=-
    [ "$kind" = idle ] && goal="io_uring <= epoll + 64 B"
    if [ -n "$uring_why" ]; then
      uring_skipped_row "$kind conversation RSS, io_uring / epoll host" "$goal"
      continue
    fi
    local u=${per_of[$kind,host-uring]} e=${per_of[$kind,host-epoll]} met=-
    # RSS moves in pages: over the conversations that is tens of bytes each.
    [ "$kind" = idle ] && met=$(meets "$u" '<=' $((e + 64)))
    row "$kind conversation RSS, io_uring / epoll host" "$(thousands "$u") / $(thousands "$e") bytes" \
      "$goal" "$met"
  done
  [ -z "$uring_why" ] && row "host RSS at rest, $threads threads, io_uring / epoll" \
    "$(thousands "${rest_of[host-uring]}") / $(thousands "${rest_of[host-epoll]}") KiB" "-" "-"
  return 0
}
