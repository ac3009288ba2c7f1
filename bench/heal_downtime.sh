#!/usr/bin/env bash
# bench/heal_downtime.sh BIN_DIR [KILLS]: the self-healing figure. Starts
# vekkernel and vekrs with the demo's services (vekds and the counter as
# "fs", default backoff: 100 ms first step), lets vekheal kill the counter
# KILLS times (default 10) with SIGKILL while two clients increment it, and
# prints vekheal's bench line: the downtime from the kill to the first
# answered request, median and maximum (target <= 200 ms). Every process it
# starts is stopped by its pid. Run it in a private network namespace.
set -euo pipefail
BIN="$(realpath "$1")"; KILLS="${2:-10}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WORK="$(mktemp -d)"
"$BIN/vekkernel" >"$WORK/kernel.out" 2>/dev/null &
KERNEL=$!
RS=""
trap 'kill $RS $KERNEL 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT
for _ in $(seq 100); do grep -q "IPC server initialized" "$WORK/kernel.out" && break; sleep 0.1; done
PATH="$BIN:$PATH" "$BIN/vekrs" "$HERE/../tools/heal/heal.services" >/dev/null 2>&1 &
RS=$!
# The gap lets each incarnation stay up past a second, so every restart
# waits the backoff's first step, as a service killed now and then does.
"$BIN/vekheal" --kills "$KILLS" --stops 0 --gap-ms 1200 2>/dev/null | grep '^bench:'
