# Running the system: vekkernel and vekpm in the background, their logs and
# pid files in a run folder; everything is stopped by its recorded pid only.
# Sourced by ./vek and the demo runner; expects BIN (the build's bin folder).

# The protocol's host, ports, NONE and ANY (VEK_HOST, VEK_CTRL_PORT,
# VEK_IPC_PORT, VEK_NONE, VEK_ANY, ...) from its one table,
# include/vek/vekwire.h: as the built kernel prints them, or before the first
# build from the table's own lines.
vek_wire_config() {
  if [ -x "$BIN/vekkernel" ] && "$BIN/vekkernel" --print-config 2>/dev/null; then return 0; fi
  sed -n -e 's/^#define VEK_HOST "\([0-9.]*\)"$/VEK_HOST=\1/p' \
    -e 's/^    X(\(VEK_\)\{0,1\}\([A-Z_]*\), \(0x[0-9A-F]*\|[0-9]*\), "[^"]*") *\\\{0,1\}$/VEK_\2=$((\3))/p' \
    "$(dirname "${BASH_SOURCE[0]}")/../../include/vek/vekwire.h"
}
eval "$(vek_wire_config)"

# Each log rotates at this size into LOG.1 (the one before is dropped).
LOG_CAP_BYTES=$((64 << 20))
LOG_CAP_TEXT="each log rotates at 64 MiB into LOG.1; two are kept"

# setsid gives the pair a session of their own, away from the terminal; run
# in the background (not a group leader) it execs without forking, so $! is
# the program's own pid (veklogcap execs the program in turn).
DETACH="$(command -v setsid || true)"

# port_holders: one line per kernel port (8000 control, 8001 IPC) that
# something holds, naming the process when ss can see it.
port_holders() {
  local port line who
  for port in 8000 8001; do
    if command -v ss >/dev/null; then
      line="$(ss -Huapn "sport = :$port" 2>/dev/null | head -n 1)"
      [ -n "$line" ] || continue
      who="$(sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p' <<<"$line")"
      echo "UDP port $port: in use by ${who:-a process ss cannot name (run as root to see it)}"
    elif ! python3 -c "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).bind(('127.0.0.222', $port))" 2>/dev/null; then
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

# wait_gone PID TENTHS: waits until PID has ended; false on timeout.
wait_gone() {
  local pid="$1" n="$2" state
  while [ "$n" -gt 0 ]; do
    [ -r "/proc/$pid/stat" ] || return 0
    state="$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)"
    [ "$state" = Z ] && return 0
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
# and waits until both serve. Refuses, starting nothing, when the ports are
# taken.
start_system() {
  local dir="$1" taken
  mkdir -p "$dir"
  taken="$(port_holders)"
  if [ -n "$taken" ]; then
    sed 's/^/vek: /' <<<"$taken" >&2
    echo "vek: the kernel's ports on 127.0.0.222 are taken; nothing started." >&2
    [ -f "$RUN/vekkernel.pid" ] && echo "vek: a kernel from './vek start' is recorded: './vek stop' ends it" >&2
    return 1
  fi
  start_logged "$dir" vekkernel
  # Up to 30 s each: a sanitizer build on a loaded machine starts slowly;
  # a healthy start returns as soon as it is up.
  if ! wait_text "$dir/kernel.out" "VEKKERNEL IPC server initialized" 300; then
    echo "vek: vekkernel did not start; its log:" >&2
    tail -n 5 "$dir/kernel.err" "$dir/kernel.out" >&2 || true
    stop_pid "$dir/vekkernel.pid" vekkernel >/dev/null
    return 1
  fi
  start_logged "$dir" vekpm
  if ! wait_pm_bound "$dir" 300; then
    echo "vek: vekpm did not bind; its log:" >&2
    tail -n 5 "$dir/pm.err" "$dir/pm.out" >&2 || true
    stop_system "$dir" >/dev/null
    return 1
  fi
}

# wait_pm_bound DIR TENTHS: vekpm has bound and waits in its first receive.
wait_pm_bound() {
  local n="$2"
  while [ "$n" -gt 0 ]; do
    grep -q -F ':mnx_receive:' "$1/pm.err" 2>/dev/null && return 0
    # Any name: right after the start the pid may still be the shell's fork,
    # not yet vekpm.
    alive "$(cat "$1/vekpm.pid")" "" || return 1
    sleep 0.1; n=$((n - 1))
  done
  return 1
}

# stop_system DIR: vekpm first, then the kernel, each by its recorded pid.
stop_system() {
  stop_pid "$1/vekpm.pid" vekpm
  stop_pid "$1/vekkernel.pid" vekkernel
}
