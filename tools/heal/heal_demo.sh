#!/usr/bin/env bash
# ./vek demo --heal: starts vekkernel and vekpm, then vekrs with the services
# of heal.services (vekds, and the counter service as "fs"), and runs
# vekheal: two clients increment the counter while it is killed with SIGKILL
# three times and stopped with SIGSTOP once (its heartbeat ends it). Shows
# each restart with its downtime and rs's lines, checks that every increment
# was counted once, and stops everything it started (by pid). Exit status 0
# when every increment is accounted for, 1 otherwise, 130 when interrupted.
# Environment: VEK_BUILD_DIR, VEK_RUN_DIR, VEK_JOBS as for ./vek.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="${VEK_BUILD_DIR:-$ROOT/build}"
JOBS="${VEK_JOBS:-$(nproc 2>/dev/null || echo 2)}"
RUN="${VEK_RUN_DIR:-$ROOT/.vek-run}"
BIN="$BUILD/bin"
VEKRUN="$BIN/vekrun"
DEMO="$RUN/heal"

die() { echo "vek: $*" >&2; exit 1; }
# shellcheck source=../vekctl/setup.sh
. "$ROOT/tools/vekctl/setup.sh"
# shellcheck source=../vekctl/system.sh
. "$ROOT/tools/vekctl/system.sh"

heal_cleanup() {
  stop_pid "$DEMO/vekrs.pid" vekrs >/dev/null
  stop_system "$DEMO" >/dev/null
}

heal_interrupted() {
  trap - INT TERM EXIT
  heal_cleanup
  printf '\nvek: interrupted; stopped vekrs, vekkernel and vekpm\n' >&2
  exit 130
}

# rs's own lines: the starts, each restart (how it ended, new pid, count),
# the heartbeat's verdicts, the end.
show_rs_lines() {
  printf '\n== what vekrs said\n'
  sed -n 's/^vekrs:[a-z_]*:[0-9]*: /  /p' "$DEMO/rs.out"
}

main() {
  [ $# -eq 0 ] || { echo "usage: ./vek demo --heal" >&2; exit 2; }
  mkdir -p "$RUN"
  ensure_built vekrs vekds vekcounter vekheal
  rm -rf "$DEMO"; mkdir -p "$DEMO"
  trap heal_interrupted INT TERM
  start_system "$DEMO" || exit 1
  trap heal_cleanup EXIT
  echo "vek: vekkernel pid $(cat "$DEMO/vekkernel.pid") and vekpm pid $(cat "$DEMO/vekpm.pid") running; logs in $DEMO"
  $DETACH env PATH="$BIN:$PATH" "$BIN/vekrs" "$HERE/heal.services" >"$DEMO/rs.out" 2>/dev/null </dev/null &
  echo "$!" >"$DEMO/vekrs.pid"
  echo "vek: vekrs pid $! runs vekds (ds) and the counter service (fs) of $HERE/heal.services"
  echo "vek: two clients increment the counter; it is killed 3 times with SIGKILL, then stopped with SIGSTOP"
  echo "vek: watch it live in another terminal: ./vek web (or ./vek ps)"
  local rc=0
  "$BIN/vekheal" 2>"$DEMO/vekheal.err" || rc=$?
  stop_pid "$DEMO/vekrs.pid" vekrs >/dev/null
  show_rs_lines
  heal_cleanup
  trap - EXIT INT TERM
  if [ "$rc" = 0 ]; then
    printf '\nvek: heal demo finished: every restart healed, every increment counted once\n'
  else
    printf '\nvek: heal demo finished: BAD (status %s; logs in %s)\n' "$rc" "$DEMO"
  fi
  return "$rc"
}

main "$@"
