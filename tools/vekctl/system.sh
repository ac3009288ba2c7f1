# Running the system: vekkernel and vekpm in the background, their logs and
# pid files in a run folder; everything is stopped by its recorded pid only.
# Sourced by ./vek and the demo runner; expects BIN (the build's bin folder).

# The protocol's host, ports, NONE and ANY (VEK_HOST, VEK_CTRL_PORT,
# VEK_IPC_PORT, VEK_NONE, VEK_ANY, ...) from its one table,
# include/vek/vekwire.h: as the build wrote them beside BIN
# (share/vek/vekwire.sh), or before the first build from the table's one
# reader, cmake/VekWire.cmake, run as a script. (On a machine that has no
# cmake yet there are none until set-up has installed it: nothing can be
# built or run before that either.)
vek_wire_config() {
  local built="$BIN/../share/vek/vekwire.sh"
  if [ -r "$built" ]; then
    cat "$built"
  elif command -v cmake >/dev/null; then
    cmake -P "$(dirname "${BASH_SOURCE[0]}")/../../cmake/VekWire.cmake"
  fi
}
eval "$(vek_wire_config)"

# Each log rotates at this size into LOG.1 (the one before is dropped).
LOG_CAP_BYTES=$((64 << 20))
LOG_CAP_TEXT="each log rotates at 64 MiB into LOG.1; two are kept"

# setsid gives the pair a session of their own, away from the terminal; run
# in the background (not a group leader) it execs without forking, so $! is
# the program's own pid (veklogcap execs the program in turn).
DETACH="$(command -v setsid || true)"

# port_holders: one line per kernel port (control, then IPC) that
# something holds, naming the process when ss can see it.
port_holders() {
  local port line who
  for port in "$VEK_CTRL_PORT" "$VEK_IPC_PORT"; do
    if command -v ss >/dev/null; then
      line="$(ss -Huapn "sport = :$port" 2>/dev/null | head -n 1)"
      [ -n "$line" ] || continue
      who="$(sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p' <<<"$line")"
      echo "UDP port $port: in use by ${who:-a process ss cannot name (run as root to see it)}"
    elif ! python3 -c "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).bind(('$VEK_HOST', $port))" 2>/dev/null; then
      echo "UDP port $port: in use"
    fi
  done
}

# alive PID NAME: the process PID runs and is still program NAME (the pid may
# have been reused since it was recorded). A zombie counts as ended.
alive() {
  local pid="$1" name="$2" state
  [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || return 1
  state="$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)"
  [ "$state" != Z ] || return 1
  # Any name: nothing to read. (A process in the middle of an exec shows an
  # empty command line for a moment, which no pattern matches.)
  [ -n "$name" ] || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$name"
}

# in_this_netns PID: process PID is in this shell's network namespace, so
# that the ports it holds are the ports here. When its namespace cannot be
# read (another user's process), it is taken to be here.
in_this_netns() {
  local theirs
  theirs="$(readlink "/proc/$1/ns/net" 2>/dev/null)" || return 0
  [ "$theirs" = "$(readlink "/proc/$$/ns/net")" ]
}

# recorded DIR NAME: what became of the process recorded in DIR/NAME.pid
# (NAME: vekkernel or vekpm); its pid in RECORDED_PID and in RECORDED one of
#   none       nothing recorded: never started, or stopped
#   ended      the recorded process has ended
#   elsewhere  it runs in another network namespace (its ports are not ours)
#   running    it runs here
recorded() {
  RECORDED_PID="$(cat "$1/$2.pid" 2>/dev/null || true)"
  if [ -z "$RECORDED_PID" ]; then RECORDED=none
  elif ! alive "$RECORDED_PID" "$2"; then RECORDED=ended
  elif ! in_this_netns "$RECORDED_PID"; then RECORDED=elsewhere
  else RECORDED=running
  fi
}

# elsewhere_text NAME PID: how a process of another network namespace is told.
elsewhere_text() { echo "$1: not running in this network namespace (pid $2 serves another)"; }

# wait_gone PID TENTHS: waits until PID has ended; false on timeout.
wait_gone() {
  local pid="$1" n="$2" state
  while [ "$n" -gt 0 ]; do
    [ -r "/proc/$pid/stat" ] || return 0
    state="$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)"
    # A zombie leader may still have threads that hold the process's
    # sockets: it has ended once it is the only task left.
    [ "$state" = Z ] && [ "$(ls "/proc/$pid/task" 2>/dev/null | wc -l)" -le 1 ] && return 0
    sleep 0.1; n=$((n - 1))
  done
  return 1
}

# wait_text FILE TEXT TENTHS: waits until FILE contains TEXT; false on timeout.
wait_text() {
  local n="$3"
  while [ "$n" -gt 0 ]; do
    grep -q -F -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1; n=$((n - 1))
  done
  return 1
}

# stop_pid PIDFILE NAME: ends the recorded process (TERM, then KILL) and
# removes the pid file. Nothing else is touched.
stop_pid() {
  local file="$1" name="$2" pid
  [ -f "$file" ] || return 0
  pid="$(cat "$file")"
  if alive "$pid" "$name"; then
    kill -TERM "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true  # a stopped process acts on TERM once continued
    wait_gone "$pid" 30 || { kill -KILL "$pid" 2>/dev/null || true; wait_gone "$pid" 30 || true; }
    wait "$pid" 2>/dev/null || true
    echo "vek: stopped $name (pid $pid)"
  fi
  rm -f "$file"
}

# start_logged DIR NAME: starts program NAME from BIN in the background with
# capped logs DIR/SHORT.out and DIR/SHORT.err (SHORT: kernel or pm) and
# records its pid in DIR/NAME.pid.
start_logged() {
  local dir="$1" name="$2" short="${2#vek}"
  [ "$short" = kernel ] || short=pm
  $DETACH "$BIN/veklogcap" --max "$LOG_CAP_BYTES" "$dir/$short.out" "$dir/$short.err" -- \
    "$BIN/$name" </dev/null &
  echo "$!" >"$dir/$name.pid"
}

# start_system DIR: starts vekkernel and vekpm with logs and pid files in DIR
# and waits until both serve: the kernel holds its ports and a MINIX process
# gets its getpid answered by vekpm. Only this run's processes are asked,
# never the logs (which may still hold an earlier run's lines). Refuses,
# starting nothing, when the ports are taken; a vekpm recorded in DIR whose
# kernel has gone is stopped first. False, with the reason on standard
# error, when either did not come up (what started is stopped again).
start_system() {
  local dir="$1" taken
  mkdir -p "$dir"
  stop_orphaned_pm "$dir"
  taken="$(port_holders)"
  if [ -n "$taken" ]; then
    sed 's/^/vek: /' <<<"$taken" >&2
    echo "vek: the kernel's ports on $VEK_HOST are taken; nothing started." >&2
    [ -f "$RUN/vekkernel.pid" ] && echo "vek: a kernel from './vek start' is recorded: './vek stop' ends it" >&2
    return 1
  fi
  start_logged "$dir" vekkernel
  # Up to 30 s each: a sanitizer build on a loaded machine starts slowly;
  # a healthy start returns as soon as it is up.
  if ! wait_kernel_serving "$dir" 30; then
    start_failed "$dir" kernel
    return 1
  fi
  start_pm "$dir"
}

# start_pm DIR: starts vekpm beside the kernel recorded in DIR and waits
# until it answers; false (vekpm stopped again) with the reason otherwise.
start_pm() {
  local dir="$1"
  start_logged "$dir" vekpm
  wait_pm_answers "$dir" 30 && return 0
  start_failed "$dir" pm
  return 1
}

# start_failed DIR SHORT: says why the start failed (the reason in
# START_FAILURE, then the log of SHORT: kernel or pm) and stops what started.
start_failed() {
  echo "vek: $START_FAILURE; its log:" >&2
  tail -n 5 "$1/$2.err" "$1/$2.out" >&2 || true
  stop_system "$1" >/dev/null
}

# stop_orphaned_pm DIR: a vekpm recorded in DIR whose kernel has ended (the
# kernel killed by hand, say) is stopped before its record is replaced.
stop_orphaned_pm() {
  local pid; pid="$(cat "$1/vekpm.pid" 2>/dev/null || true)"
  alive "$pid" vekpm || return 0
  ! alive "$(cat "$1/vekkernel.pid" 2>/dev/null || true)" vekkernel || return 0
  echo "vek: stopping vekpm (pid $pid), left from an earlier start: its kernel has ended"
  stop_pid "$1/vekpm.pid" vekpm >/dev/null
}

# udp_inode PORT: the inode of the UDP socket bound to the kernel's host and
# PORT in this network namespace; nothing when none is. (/proc/net/udp shows
# the address as the host-order hex of its 32 bits: DE00007F for 127.0.0.222.)
udp_inode() {
  local a b c d
  IFS=. read -r a b c d <<<"$VEK_HOST"
  awk -v at="$(printf '%02X%02X%02X%02X:%04X' "$d" "$c" "$b" "$a" "$1")" \
    '$2 == at { print $10; exit }' /proc/net/udp 2>/dev/null
}

# holds_ports PID: process PID itself holds both kernel ports (not an
# earlier kernel that has not let go yet).
holds_ports() {
  local port inode fd
  for port in "$VEK_CTRL_PORT" "$VEK_IPC_PORT"; do
    inode="$(udp_inode "$port")"
    [ -n "$inode" ] && [ "$inode" != 0 ] || return 1
    for fd in "/proc/$1/fd/"*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && continue 2
    done
    return 1
  done
}

# wait_kernel_serving DIR SECONDS: the recorded kernel holds both its ports;
# false (the reason in START_FAILURE) when it ended or the time ran out.
wait_kernel_serving() {
  local pid end=$((SECONDS + $2))
  pid="$(cat "$1/vekkernel.pid")"
  while [ "$SECONDS" -lt "$end" ]; do
    holds_ports "$pid" && return 0
    # Any name: right after the start the pid may still be the shell's fork.
    if ! alive "$pid" ""; then START_FAILURE="vekkernel (pid $pid) ended at start"; return 1; fi
    sleep 0.1
  done
  START_FAILURE="vekkernel (pid $pid) did not take UDP $VEK_HOST:$VEK_CTRL_PORT and $VEK_IPC_PORT within $2 s"
  return 1
}

# pm_answers: a MINIX process started now has its getpid answered by vekpm.
# The sample `test` prints what getpid returned; without an answer the
# runtime returns −1 or the process's own Linux pid, which the check tells
# apart (exec keeps the pid the shell prints first).
pm_answers() {
  local out linux minix
  out="$(timeout 10 sh -c 'echo "linux pid $$"; exec env LD_PRELOAD="$1" "$2" "$3"' pm-check \
    "$(sample_preload)" "$VEKRUN" "$BIN/test" 2>/dev/null </dev/null)" || return 1
  linux="$(sed -n 's/^linux pid \([0-9]*\)$/\1/p' <<<"$out")"
  minix="$(sed -n 's/^TEST: getpid returns = \([0-9][0-9]*\)$/\1/p' <<<"$out")"
  [ -n "$minix" ] && [ "$minix" != "$linux" ]
}

# wait_pm_answers DIR SECONDS: vekpm answers a MINIX process; false (the
# reason in START_FAILURE) when it ended or the time ran out.
wait_pm_answers() {
  local pid end=$((SECONDS + $2))
  pid="$(cat "$1/vekpm.pid")"
  while [ "$SECONDS" -lt "$end" ]; do
    if ! alive "$pid" ""; then START_FAILURE="vekpm (pid $pid) ended at start"; return 1; fi
    pm_answers && return 0
    sleep 0.1
  done
  START_FAILURE="vekpm (pid $pid) runs, but gave no MINIX process its pid within $2 s"
  return 1
}

# sample_preload: the LD_PRELOAD of a program run through vekrun by the
# scripts. A sanitized build's runtime needs the sanitizer's own library
# first; coreutils' stdbuf library lets `_STDBUF_O=L` line-buffer the
# program's output (as `stdbuf -oL` does); what LD_PRELOAD held is kept.
STDBUF_LIB=/usr/libexec/coreutils/libstdbuf.so
sample_preload() {
  local san list=()
  san="$(ldd "$BIN/../lib/libveklib.so" 2>/dev/null | grep -o -E '/[^ ]*lib[at]san\.so[^ ]*' | head -n1 || true)"
  [ -z "$san" ] || list+=("$san")
  [ ! -f "$STDBUF_LIB" ] || list+=("$STDBUF_LIB")
  [ -z "${LD_PRELOAD:-}" ] || list+=("$LD_PRELOAD")
  local IFS=:
  echo "${list[*]}"
}

# stop_system DIR: vekpm first, then the kernel, each by its recorded pid.
stop_system() {
  stop_pid "$1/vekpm.pid" vekpm
  stop_pid "$1/vekkernel.pid" vekkernel
}
