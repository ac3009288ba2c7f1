#!/usr/bin/env bash
# Starting the kernel pair never reports success for a pair that does not
# serve: 30 stop/start cycles in a row, each start either good (checked
# afterwards by a MINIX process whose getpid vekpm answers) or refused with
# its reason; a vekpm left behind by a kernel killed by hand is stopped by
# the next start; a vekpm that ends at start fails the start, which says
# why and stops the kernel it started.
#
# usage: vek_start_test.sh BUILD_DIR
# Starts kernels on the fixed ports: run it in a network namespace.
set -u
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-start-test.XXXXXX")
run_dir=$work/run
failures=0

# system start|stop [BIN]: what './vek start' and './vek stop' do once the
# build is current (that part is left out: it takes seconds per cycle),
# with programs from BIN (the build's by default).
system() {
    (
        ROOT=$root BUILD=$build BIN=${2:-$build/bin} RUN=$run_dir
        VEKRUN=$build/bin/vekrun
        die() { echo "vek: $*" >&2; exit 1; }
        . "$root/tools/vekctl/setup.sh"
        . "$root/tools/vekctl/system.sh"
        if [ "$1" = start ]; then start_system "$RUN"; else stop_system "$RUN"; fi
    )
}
cleanup() {
    system stop >/dev/null 2>&1
    if [ "$failures" = 0 ]; then rm -rf "$work"; else echo "files kept in $work"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
show() { echo "--- $1"; cat "$1"; echo "---"; }
# ended PID: gone, or a zombie. Its state is read once: a zombie reaped
# between a look for the file and the read of it has ended too.
ended() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -z "$state" ] || [ "$state" = Z ]
}

# pm_serves: a MINIX process started now gets a pid from vekpm, not −1 nor
# its own Linux pid (what the runtime returns when no answer came).
pm_serves() {
    local out
    out=$(timeout 20 sh -c 'echo "linux $$"; exec "$@"' check "$build/bin/vekrun" "$build/bin/test" 2>/dev/null)
    local linux minix
    linux=$(sed -n 's/^linux //p' <<<"$out")
    minix=$(sed -n 's/^TEST: getpid returns = \([0-9][0-9]*\)$/\1/p' <<<"$out")
    [ -n "$minix" ] && [ "$minix" != "$linux" ]
}

echo "== 30 stop/start cycles"
# (VEK_START_CYCLES: fewer, to try the test)
export VEK_RUN_DIR=$run_dir VEK_BUILD_DIR=$build
lies=0 refused=0
for cycle in $(seq "${VEK_START_CYCLES:-30}"); do
    system stop >/dev/null 2>&1
    if system start >"$work/start.out" 2>"$work/start.err"; then
        "$root/vek" status >"$work/status.out" 2>&1
        status_rc=$?
        if [ "$status_rc" != 0 ] || ! pm_serves; then
            lies=$((lies + 1))
            show "$work/status.out"
            fail "cycle $cycle: the start said nothing wrong, but the pair does not serve"
        fi
    else
        refused=$((refused + 1))
        grep -q '^vek: ' "$work/start.err" || { show "$work/start.err"; fail "cycle $cycle: the start failed without a reason"; }
        # A start that fails on a quiet machine is a fault as well.
        show "$work/start.err"
        fail "cycle $cycle: the start failed"
    fi
done
echo "cycles: ${VEK_START_CYCLES:-30}, untrue successes: $lies, failed starts: $refused"

echo "== a vekpm whose kernel was killed by hand is stopped by the next start"
old_pm=$(cat "$run_dir/vekpm.pid")
# vekpm ends by itself when it sees its kernel end; frozen, it cannot, and
# stays behind as one would that is busy or wedged.
kill -STOP "$old_pm"
kill -KILL "$(cat "$run_dir/vekkernel.pid")"
system start >"$work/restart.out" 2>"$work/restart.err" || { show "$work/restart.err"; fail "the start after the killed kernel failed"; }
ended "$old_pm" || fail "the old vekpm (pid $old_pm) still runs after the new start"
grep -q "stopping vekpm (pid $old_pm)" "$work/restart.out" || { show "$work/restart.out"; fail "the start did not say it stopped the old vekpm"; }
[ "$(cat "$run_dir/vekpm.pid")" != "$old_pm" ] || fail "vekpm.pid still names the old vekpm"
pm_serves || fail "after the restart no vekpm answers"
system stop >/dev/null 2>&1

echo "== a vekpm that ends at start fails the start"
fake=$work/bin
mkdir -p "$fake"
for p in "$build/bin/"*; do ln -s "$p" "$fake/"; done
rm "$fake/vekpm"
printf '#!/bin/sh\necho "cannot bind as pm (test stand-in)" >&2\nexit 1\n' >"$fake/vekpm"
chmod +x "$fake/vekpm"
system start "$fake" >"$work/badpm.out" 2>"$work/badpm.err"
rc=$?
[ "$rc" != 0 ] || fail "the start with a vekpm that ended reported success"
grep -q "vek: vekpm (pid [0-9]*) ended at start" "$work/badpm.err" || { show "$work/badpm.err"; fail "the failed start does not say vekpm ended"; }
grep -q "cannot bind as pm" "$work/badpm.err" || { show "$work/badpm.err"; fail "the failed start does not show vekpm's log"; }
[ ! -e "$run_dir/vekkernel.pid" ] || fail "the failed start left vekkernel.pid"
[ -z "$(ss -Huan 'sport = :8000' 2>/dev/null)" ] || fail "the failed start left the kernel's port taken"

[ "$failures" = 0 ] && echo "vek start tests passed"
[ "$failures" = 0 ]
