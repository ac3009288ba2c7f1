#!/usr/bin/env bash
# ./vek demo: starts vekkernel and vekpm, runs each sample program as a MINIX
# process, shows its standard output with a verdict, shows the kernel's
# table on SIGUSR1, and stops everything it started (by pid). Exit status 0
# when every verdict is good, 1 otherwise, 130 when interrupted.
#
#   demo.sh [--full]     (--full also runs the two 60-second samples)
#
# The samples' expected texts are in sample_texts.txt beside this file.
# Environment: VEK_BUILD_DIR, VEK_RUN_DIR, VEK_JOBS as for ./vek.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="${VEK_BUILD_DIR:-$ROOT/build}"
JOBS="${VEK_JOBS:-$(nproc 2>/dev/null || echo 2)}"
RUN="${VEK_RUN_DIR:-$ROOT/.vek-run}"
BIN="$BUILD/bin"
VEKRUN="$BIN/vekrun"
TEXTS="$HERE/sample_texts.txt"
DEMO="$RUN/demo"
DEMO_BAD=0

die() { echo "vek: $*" >&2; exit 1; }
# shellcheck source=../vekctl/setup.sh
. "$ROOT/tools/vekctl/setup.sh"
# shellcheck source=../vekctl/system.sh
. "$ROOT/tools/vekctl/system.sh"

# Shows the sample's standard output, abridged: the runtime's 65 start-up
# lines become one summary line and the container's waiting lines are left
# out; long outputs are cut after a few lines.
show_output() {
  local out="$1" limit="${2:-14}" total oks errs
  oks="$(grep -c 'Set VeK signal handler\[[0-9]*\]: <OK>' "$out" || true)"
  errs="$(grep -o 'Set VeK signal handler\[[0-9]*\]: <Error>' "$out" | grep -o '[0-9]*' | paste -s -d' ' || true)"
  echo "    | (runtime start-up: 'Set VeK signal handler' <OK> for $oks signals, <Error> for ${errs:-none})"
  grep -v -e 'Set VeK signal handler' -e 'Waiting Request message' "$out" >"$out.shown" || true
  total="$(wc -l <"$out.shown")"
  if [ "$total" -le "$limit" ]; then
    sed 's/^/    | /' "$out.shown"
  else
    # The first lines and the last four, with the count of those in between.
    head -n "$((limit - 4))" "$out.shown" | sed 's/^/    | /'
    echo "    | ... $((total - limit)) more lines (all in $out) ..."
    tail -n 4 "$out.shown" | sed 's/^/    | /'
  fi
  # A text without a line end at the very end (the "Exiting gracefully" one).
  if [ -s "$out.shown" ] && [ -n "$(tail -c 1 "$out.shown")" ]; then echo; fi
  rm -f "$out.shown"
}

# The checks of one sample: each failed check adds its reason.
REASONS=()
need() { grep -q -E -- "$2" "$1" || REASONS+=("missing: $3"); }
need_status() { [ "$1" = "$2" ] || REASONS+=("exit status $1, expected $2"); }

# need_texts OUT SAMPLE: the sample's texts of sample_texts.txt occur in OUT
# in their order, and its "!" texts nowhere (sample_check reads the file).
need_texts() {
  local reason
  while IFS= read -r reason; do REASONS+=("$reason"); done \
    < <("$BIN/sample_check" "$TEXTS" "$2" "$1" || true)
}

# The runtime was loaded: 65 start-up lines, <Error> exactly for 9 19 32 33 65.
need_runtime() {
  local errs
  errs="$(grep -o 'Set VeK signal handler\[[0-9]*\]: <Error>' "$1" | grep -o '[0-9]*' | tr '\n' ' ' || true)"
  [ "$(grep -c 'Set VeK signal handler\[[0-9]*\]: <\(OK\|Error\)>' "$1")" = 65 ] \
    || REASONS+=("not 65 'Set VeK signal handler' lines (runtime not loaded?)")
  [ "$errs" = "9 19 32 33 65 " ] || REASONS+=("<Error> for '${errs}', expected '9 19 32 33 65'")
}

# need_minix_pid OUT ERR LABEL: the printed pid is the process manager's
# answer, not the Linux pid (which the runtime traces as "p_pid N").
need_minix_pid() {
  local pid lpid
  pid="$(grep -o -E "$3 (-?[0-9]+)" "$1" | head -n1 | grep -o -E -- '-?[0-9]+$' || true)"
  lpid="$(grep -o -E 'p_pid [0-9]+' "$2" | head -n1 | grep -o -E '[0-9]+' || true)"
  if [ -z "$pid" ]; then REASONS+=("no pid printed")
  elif [ "$pid" -lt 0 ]; then REASONS+=("getpid failed ($pid)")
  elif [ -n "$lpid" ] && [ "$pid" = "$lpid" ]; then REASONS+=("printed the Linux pid $lpid, not the MINIX pid")
  fi
}

verdict() {
  if [ ${#REASONS[@]} -eq 0 ]; then
    echo "  => $1: good"
  else
    local IFS=';'
    echo "  => $1: BAD (${REASONS[*]})"
    DEMO_BAD=1
  fi
  REASONS=()
}

# launch NAME: starts sample NAME through vekrun; its pid in LAUNCHED.
# A background job of a script starts with SIGINT ignored, and the runtime
# keeps a signal ignored at start ignored: the sample gets SIGINT's default
# back, as when started from a terminal. Its standard output is line
# buffered, as on a terminal (_STDBUF_O, see sample_preload), so that its
# lines and the runtime's (written directly) keep their order in the file.
# It asks for the runtime's notices on standard output (--notices=stdout,
# the stream a runtime preloaded by hand writes them to; vekrun's default
# is standard error), which the verdicts check beside the program's lines.
# The job is a small shell that waits for the sample and ends with its
# status: a sample that ends by a signal (as the division by zero does)
# would otherwise have this shell print a job line about it at some later
# command. The sample's pid comes back through NAME.pid.
launch() {
  local pid="$DEMO/$1.pid" n=100
  rm -f "$pid"
  (
    env --default-signal=INT _STDBUF_O=L LD_PRELOAD="$(sample_preload)" \
      "$VEKRUN" --notices=stdout "$BIN/$1" >"$DEMO/$1.out" 2>"$DEMO/$1.err" </dev/null &
    echo "$!" >"$pid.new" && mv "$pid.new" "$pid"
    wait "$!"
  ) 2>/dev/null &
  echo "$!" >"$DEMO/$1.job"
  while [ ! -s "$pid" ] && [ "$n" -gt 0 ]; do sleep 0.01; n=$((n - 1)); done
  LAUNCHED="$(cat "$pid")"
}

# finish NAME TENTHS: waits for the sample to end (killing it after TENTHS)
# and sets STATUS to its exit status (or "killed after timeout").
finish() {
  local pid job
  pid="$(cat "$DEMO/$1.pid")"; job="$(cat "$DEMO/$1.job")"
  if wait_gone "$pid" "$2"; then
    STATUS=0; wait "$job" || STATUS=$?
  else
    kill -KILL "$pid" 2>/dev/null || true
    wait "$job" 2>/dev/null || true
    STATUS="killed after timeout"
  fi
  rm -f "$DEMO/$1.pid" "$DEMO/$1.job"
}

header() { printf '\n== %s: %s\n' "$1" "$2"; }

# run_plain NAME TITLE LABEL [STATUS]: a sample that runs to its end by
# itself; LABEL is the text before the MINIX pid it prints (none: it prints no
# pid); STATUS the exit status it must end with (0 by default; 128 + the
# signal's number for one the runtime's default action ends it by).
run_plain() {
  header "$1" "$2"
  launch "$1"; finish "$1" 150
  show_output "$DEMO/$1.out"
  need_runtime "$DEMO/$1.out"
  need_texts "$DEMO/$1.out" "$1"
  [ -z "$3" ] || need_minix_pid "$DEMO/$1.out" "$DEMO/$1.err" "$3"
  need_status "$STATUS" "${4:-0}"
  verdict "$1"
}

demo_fpe() {
  header fpe_demo "registered SIGFPE handler: runs, returns, the division traps again"
  launch fpe_demo
  local o="$DEMO/fpe_demo.out" rounds
  # A few rounds of the handler, then a SIGINT: no handler for 2, so the
  # runtime's default action unbinds the process and ends it by SIGINT (130).
  if wait_text "$o" 'User hanlder for SIGFPE executed' 50; then sleep 0.05; fi
  rounds="$(grep -c -F 'U cannot divide by zero on MINIX ;)' "$o" || true)"
  kill -INT "$LAUNCHED" 2>/dev/null || true
  finish fpe_demo 50
  show_output "$o" 16
  echo "    (sent SIGINT after $rounds handler rounds)"
  need_runtime "$o"
  need_texts "$o" fpe_demo
  [ "${rounds:-0}" -ge 3 ] || REASONS+=("only ${rounds:-0} handler rounds")
  need_status "$STATUS" 130
  verdict fpe_demo
}

demo_sigint() {
  header sigint_demo "registered SIGINT handler; meanwhile SIGUSR1 to the kernel dumps its table"
  launch sigint_demo
  local o="$DEMO/sigint_demo.out" k="$DEMO/kernel.out" before n=50
  wait_text "$o" 'MINIX: Waiting for signal..' 50 || true
  # The dump: the kernel prints its table and copies a 20-byte block out of
  # every user process (here, sigint_demo's container answers it).
  before="$(grep -c 'COPYOUT ACK received' "$k" || true)"
  kill -USR1 "$(cat "$DEMO/vekkernel.pid")"
  while [ "$n" -gt 0 ] && [ "$(grep -c 'COPYOUT ACK received' "$k" || true)" -le "$before" ]; do
    sleep 0.1; n=$((n - 1))
  done
  sleep 0.2
  kill -INT "$LAUNCHED" 2>/dev/null || true
  finish sigint_demo 50
  show_output "$o"
  need_runtime "$o"
  need_texts "$o" sigint_demo
  need_status "$STATUS" 0
  verdict sigint_demo
  show_dump "$k" "$DEMO/kernel.err" "$(mx_name "$DEMO/sigint_demo.err")"
}

# mx_name ERRFILE: the kernel's name of the process whose runtime traced its
# Linux pid in ERRFILE: MX and the pid in five digits (the last six when longer).
mx_name() {
  local lpid
  lpid="$(grep -o -E 'p_pid [0-9]+' "$1" | head -n1 | grep -o -E '[0-9]+' || true)"
  if [ -z "$lpid" ]; then echo "MX?"; elif [ "$lpid" -gt 99999 ]; then echo "MX${lpid: -6}"; else printf 'MX%05d\n' "$lpid"; fi
}

# show_dump KERNEL_OUT KERNEL_ERR MXNAME: the table the kernel printed on
# SIGUSR1 (with a row for MXNAME), and the block it copied out.
show_dump() {
  header "kernel" "process table on SIGUSR1"
  # The header and the rows right after it (all printed by the dump).
  awk '/lxpid -kseq -pseq -p_nr endpt hello dead getfe sende name/ {p=1; print "    | " $0; next}
       p && /^[A-Za-z_]+:sigusr1:[0-9]+: / {print "    | " $0; next}
       {p=0}' "$1" | tail -n 12
  grep -o 'nbytes=20 data:ABCDEFGHIJKLMNOPQRS' "$2" | head -n1 | sed 's/^/    | copied out: /'
  need "$1" 'lxpid -kseq -pseq -p_nr endpt hello dead getfe sende name' 'table header'
  need "$1" ' clock$' 'clock row'
  need "$1" ' system$' 'system row'
  need "$1" " $3\$" "the row of sigint_demo ($3)"
  need "$1" 'COPYOUT ACK received' 'COPYOUT ACK from the container'
  need "$2" 'data:ABCDEFGHIJKLMNOPQRS' 'the 20-byte block ABCDEFGHIJKLMNOPQRS'
  verdict "kernel dump"
}

# The two 60-second samples, run side by side: each sleeps silent long
# enough for the kernel's liveness pass to probe it with HELLO.
demo_sixty() {
  header "vektest + getpid_demo" "60 s of silence each, probed with HELLO by the kernel (running both)"
  launch vektest
  launch getpid_demo
  demo_ps
  finish vektest 750; local vstatus="$STATUS"
  finish getpid_demo 150; local gstatus="$STATUS"
  local name label status
  for name in vektest getpid_demo; do
    if [ "$name" = vektest ]; then label=VEKTEST; status="$vstatus"; else label=GETPID_DEMO; status="$gstatus"; fi
    echo "  -- $name"
    show_output "$DEMO/$name.out"
    need_runtime "$DEMO/$name.out"
    need_texts "$DEMO/$name.out" "$name"
    need_minix_pid "$DEMO/$name.out" "$DEMO/$name.err" 'My VeK pid is'
    need "$DEMO/$name.err" 'HELLO message received' "a HELLO answered by its container"
    need_status "$status" 0
    verdict "$name"
  done
}

# The table as vekps reads it from the kernel, while the two 60-second
# samples sleep and a deliberate deadlock stands: vekdeadlock binds a and b
# and has each sendrec to the other. vekps names it and exits 3.
demo_ps() {
  echo "  -- vek ps, with a deliberate deadlock (vekdeadlock a b)"
  "$BIN/vekdeadlock" a b >"$DEMO/vekdeadlock.out" 2>"$DEMO/vekdeadlock.err" </dev/null &
  echo "$!" >"$DEMO/vekdeadlock.pid"
  local n=50 st
  while :; do
    st=0; "$BIN/vekps" >"$DEMO/ps.out" 2>"$DEMO/ps.err" || st=$?
    # Shown once the deadlock stands and both samples are bound.
    { [ "$st" = 3 ] && [ "$(grep -c '^MX' "$DEMO/ps.out")" -ge 2 ]; } || [ "$n" = 0 ] && break
    sleep 0.1; n=$((n - 1))
  done
  sed 's/^/    | /' "$DEMO/ps.out" "$DEMO/ps.err"
  need_status "$st" 3
  [ "$(grep -c '^MX' "$DEMO/ps.out")" -ge 2 ] || REASONS+=("the rows of vektest and getpid_demo")
  need "$DEMO/ps.out" '^deadlock: a\([0-9]+\) → b\([0-9]+\) → a\([0-9]+\), each in sendrec to the next$' \
    'the deadlock of a and b named'
  stop_pid "$DEMO/vekdeadlock.pid" vekdeadlock >/dev/null
  verdict "vek ps"
}

# Stops everything the demo started that still runs: samples, vekpm, kernel.
demo_cleanup() {
  local f
  for f in "$DEMO"/*.pid; do
    [ -e "$f" ] || continue
    case "$f" in */vekkernel.pid|*/vekpm.pid) continue ;; esac
    stop_pid "$f" "$(basename "$f" .pid)" >/dev/null
  done
  stop_system "$DEMO" >/dev/null
}

# Ctrl-C (or a TERM) mid-section: stop everything, say so, exit 130.
demo_interrupted() {
  trap - INT TERM EXIT
  demo_cleanup
  printf '\nvek: interrupted; stopped vekkernel and vekpm\n' >&2
  exit 130
}

main() {
  local full=0
  case "${1:-}" in
    --full) full=1 ;;
    "") ;;
    *) echo "usage: ./vek demo [--full]" >&2; exit 2 ;;
  esac
  [ $# -le 1 ] || { echo "vek: demo: unexpected argument '$2'" >&2; exit 2; }
  mkdir -p "$RUN"
  ensure_built
  rm -rf "$DEMO"; mkdir -p "$DEMO"
  # Ctrl-C while the pair starts stops what has started, as later on.
  trap demo_interrupted INT TERM
  start_system "$DEMO" || exit 1
  trap demo_cleanup EXIT
  echo "vek: vekkernel pid $(cat "$DEMO/vekkernel.pid") and vekpm pid $(cat "$DEMO/vekpm.pid") running; logs in $DEMO"
  echo "vek: each sample runs as a MINIX process: $VEKRUN --notices=stdout SAMPLE (standard output shown, traces in SAMPLE.err)"
  run_plain test "getpid answered by the process manager" 'getpid returns ='
  run_plain vektest_times "times() goes to the host: a clock-tick count" ''
  run_plain vektest_divzero "division by zero, no handler: the runtime's default action" 'My pid is' 136
  demo_fpe
  demo_sigint
  if [ "$full" = 1 ]; then
    demo_sixty
  else
    printf '\n(vektest and getpid_demo sleep 60 s each: ./vek demo --full runs them too)\n'
  fi
  demo_cleanup
  trap - EXIT INT TERM
  if [ "$DEMO_BAD" = 0 ]; then
    printf '\nvek: demo finished: every verdict good\n'
  else
    printf '\nvek: demo finished: some verdicts BAD (logs in %s)\n' "$DEMO"
  fi
  return "$DEMO_BAD"
}

main "$@"
