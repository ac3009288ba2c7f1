#!/usr/bin/env bash
# The ./vek command line as a newcomer meets it: a wrong command or an extra
# word is refused with status 2, every command explains itself with --help,
# './vek test' refuses up front (naming the holder) when the kernel's ports
# are taken and it may not use a namespace of its own, './vek start' logs
# are capped and said so by './vek status', './vek dump' prints the new
# table, and Ctrl-C in './vek demo' stops what it started and says so.
#
# usage: vek_commands_test.sh BUILD_DIR
# Starts kernels on the fixed ports: run it in a network namespace.
set -u -m
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
vek=$root/vek
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-commands-test.XXXXXX")
export VEK_BUILD_DIR=$build VEK_RUN_DIR=$work/run
failures=0
kernel=

cleanup() {
    [ -z "$kernel" ] || { kill "$kernel" 2>/dev/null; wait "$kernel" 2>/dev/null; }
    "$vek" stop >/dev/null 2>&1
    if [ "$failures" = 0 ]; then rm -rf "$work"; else echo "files kept in $work"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
show() { echo "--- $1"; cat "$1"; echo "---"; }
# ended PID: the process has ended (a zombie not yet reaped counts).
ended() { [ ! -r "/proc/$1/stat" ] || [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1)" = Z ]; }

# run NAME ARGS...: runs ./vek ARGS with output in work/NAME.{out,err}; rc in RC.
run() {
    local name=$1; shift
    "$vek" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null
    RC=$?
}

echo "== usage errors"
run foo foo
[ "$RC" = 2 ] || fail "./vek foo: status $RC, expected 2"
grep -q "unknown command 'foo'" "$work/foo.err" || { show "$work/foo.err"; fail "./vek foo does not say 'unknown command'"; }
for words in "start extra" "stop now" "status x" "dump x" "ps x" "web --bogus" "build x" "install a b" "fuzz ten" "help a b"; do
    # shellcheck disable=SC2086
    run extra $words
    [ "$RC" = 2 ] || fail "./vek $words: status $RC, expected 2"
    [ "$(wc -l <"$work/extra.err")" -le 2 ] || { show "$work/extra.err"; fail "./vek $words: more than a short error"; }
done
[ ! -e "$work/run/vekkernel.pid" ] || fail "./vek start extra started a kernel"

echo "== --help of every command"
for cmd in demo start stop status dump ps web test build bench fuzz install wireshark-install help; do
    run help "$cmd" --help
    [ "$RC" = 0 ] || fail "./vek $cmd --help: status $RC"
    head -n 1 "$work/help.out" | grep -q "^usage: ./vek $cmd" || { show "$work/help.out"; fail "./vek $cmd --help shows no usage"; }
    [ ! -s "$work/help.err" ] || { show "$work/help.err"; fail "./vek $cmd --help wrote errors"; }
done

echo "== ./vek test refuses while the ports are taken"
"$build/bin/vekkernel" >"$work/holder.out" 2>"$work/holder.err" </dev/null &
kernel=$!
for _ in $(seq 50); do grep -q "IPC server initialized" "$work/holder.out" && break; sleep 0.1; done
VEK_TEST_NETNS=no run refuse test
[ "$RC" = 1 ] || fail "./vek test with the ports taken: status $RC, expected 1"
grep -q "UDP port 8000: in use" "$work/refuse.err" || { show "$work/refuse.err"; fail "./vek test does not name the taken port"; }
if [ "$(id -u)" = 0 ]; then
    grep -q "in use by vekkernel (pid $kernel)" "$work/refuse.err" || { show "$work/refuse.err"; fail "./vek test does not name the holder (pid $kernel)"; }
fi
grep -q "Test project" "$work/refuse.out" && fail "./vek test ran ctest although the ports are taken"
kill "$kernel"; wait "$kernel" 2>/dev/null; kernel=

echo "== ./vek start, status, dump, stop"
run start start
[ "$RC" = 0 ] || { show "$work/start.err"; fail "./vek start: status $RC"; }
run status status
[ "$RC" = 0 ] || { show "$work/status.out"; fail "./vek status: status $RC with both running"; }
grep -q "rotates at 64 MiB" "$work/status.out" || { show "$work/status.out"; fail "./vek status does not tell the log cap"; }
run dump dump
[ "$RC" = 0 ] || { show "$work/dump.err"; fail "./vek dump: status $RC"; }
grep -q "^lxpid  *-kseq  *-pseq  *-p_nr  *endpt  *hello  *dead  *getfe  *sende  *name$" "$work/dump.out" \
    || { show "$work/dump.out"; fail "./vek dump: no table header"; }
for row in ' clock$' ' system$' ' pm$' '=NONE ' '=ANY '; do
    grep -q -- "$row" "$work/dump.out" || { show "$work/dump.out"; fail "./vek dump: no '$row'"; }
done
[ "$(grep -c '^lxpid' "$work/dump.out")" = 1 ] || fail "./vek dump printed more than one table"
run dump2 dump
[ "$(grep -c ' clock$' "$work/dump2.out")" = 1 ] || { show "$work/dump2.out"; fail "a second ./vek dump is not just the new table"; }
kpid=$(cat "$work/run/vekkernel.pid")
run stop stop
[ "$RC" = 0 ] || fail "./vek stop: status $RC"
ended "$kpid" || fail "./vek stop left vekkernel $kpid running"

echo "== Ctrl-C in ./vek demo"
"$vek" demo >"$work/demo.out" 2>"$work/demo.err" </dev/null &
demo=$!
# (up to 60 s: a sanitizer build starts slowly on a loaded machine)
for _ in $(seq 600); do grep -q "running; logs in" "$work/demo.out" && break; sleep 0.1; done
kpid=$(cat "$work/run/demo/vekkernel.pid" 2>/dev/null)
# As a terminal's Ctrl-C does: to the demo's whole process group (its job
# here). Bash drops a SIGINT sent to itself alone while a foreground child
# that did not get it runs, taking it for handled by the child.
kill -INT -- "-$demo"
wait "$demo"
rc=$?
[ "$rc" = 130 ] || fail "./vek demo after SIGINT: status $rc, expected 130"
grep -q "interrupted; stopped vekkernel and vekpm" "$work/demo.err" || { show "$work/demo.err"; fail "./vek demo does not say it was interrupted"; }
[ -n "$kpid" ] && ended "$kpid" || fail "the demo's vekkernel (pid '$kpid') still runs"

[ "$failures" = 0 ] && echo "vek command tests passed"
[ "$failures" = 0 ]
