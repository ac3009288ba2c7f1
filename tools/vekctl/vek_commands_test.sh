#!/usr/bin/env bash
# The ./vek command line as a newcomer meets it: a wrong command or an extra
# word is refused with status 2, every command explains itself with --help,
# './vek test' refuses up front (naming the holder) when the kernel's ports
# are taken and it may not use a namespace of its own, './vek start' logs
# are capped and said so by './vek status', './vek dump' prints the new
# table with a legend, and from another network namespace they all refuse
# to act on the kernel recorded here; './vek bench' and './vek test' refuse
# a typo before building, './vek install' shows its steps and time, a
# build waits for another in the same folder, missing packages that cannot
# be installed (no network) are a warning for the suite but stop a build,
# and Ctrl-C in './vek demo' stops what it started and says so.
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
for words in "start extra" "stop now" "status x" "dump x" "ps x" "web --bogus" "web --explore" "build x" "install a b" "fuzz ten" "help a b"; do
    # shellcheck disable=SC2086
    run extra $words
    [ "$RC" = 2 ] || fail "./vek $words: status $RC, expected 2"
    [ "$(wc -l <"$work/extra.err")" -le 2 ] || { show "$work/extra.err"; fail "./vek $words: more than a short error"; }
done
[ ! -e "$work/run/vekkernel.pid" ] || fail "./vek start extra started a kernel"

echo "== --help of every command"
for cmd in demo start stop status dump ps web explore call serve test build bench fuzz install wireshark-install help; do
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
tail -n 1 "$work/dump.out" | grep -q "^columns: lxpid Linux pid; .*getfe/sende endpoint awaited" \
    || { show "$work/dump.out"; fail "./vek dump: no legend under the table"; }
kpid=$(cat "$work/run/vekkernel.pid")

echo "== from another network namespace the recorded kernel is not this namespace's"
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    # other NAME ARGS...: ./vek ARGS in a network namespace of its own.
    other() {
        local name=$1; shift
        unshare -n "$vek" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null
        RC=$?
    }
    elsewhere="not running in this network namespace (pid $kpid serves another)"
    tables=$(grep -c ':sigusr1:[0-9]*: lxpid ' "$work/run/kernel.out")
    other ns-status status
    [ "$RC" = 1 ] || fail "./vek status in another namespace: status $RC, expected 1"
    grep -q "^vekkernel: $elsewhere$" "$work/ns-status.out" || { show "$work/ns-status.out"; fail "./vek status in another namespace does not say the kernel serves another"; }
    grep -q "running (pid" "$work/ns-status.out" && { show "$work/ns-status.out"; fail "./vek status in another namespace says running"; }
    for cmd in dump stop start; do
        other "ns-$cmd" "$cmd"
        [ "$RC" = 1 ] || fail "./vek $cmd in another namespace: status $RC, expected 1"
        grep -q "vekkernel: $elsewhere" "$work/ns-$cmd.err" || { show "$work/ns-$cmd.err"; fail "./vek $cmd in another namespace does not say the kernel serves another"; }
    done
    grep -q "lxpid" "$work/ns-dump.out" && fail "./vek dump in another namespace printed a table"
    ended "$kpid" && fail "./vek stop in another namespace ended the kernel"
    [ "$(cat "$work/run/vekkernel.pid" 2>/dev/null)" = "$kpid" ] || fail "./vek stop or start in another namespace changed vekkernel.pid"
    # Here the kernel is still the one recorded; the refused dump signalled
    # nothing, so the next dump prints the only new table.
    run status-here status
    grep -q "^vekkernel: running (pid $kpid)$" "$work/status-here.out" || { show "$work/status-here.out"; fail "./vek status here after the other namespace's commands"; }
    run dump3 dump
    [ "$(grep -c ':sigusr1:[0-9]*: lxpid ' "$work/run/kernel.out")" = $((tables + 1)) ] \
        || fail "the kernel printed more than one table for one ./vek dump: the other namespace's dump signalled it"
else
    echo "SKIPPED: another network namespace needs root and unshare -n"
fi

run stop stop
[ "$RC" = 0 ] || fail "./vek stop: status $RC"
ended "$kpid" || fail "./vek stop left vekkernel $kpid running"
run stopped status
grep -q "^vekkernel: stopped$" "$work/stopped.out" && grep -q "^vekpm: stopped$" "$work/stopped.out" \
    || { show "$work/stopped.out"; fail "./vek status after ./vek stop does not say stopped"; }

echo "== ./vek bench and ./vek test refuse a wrong command line before building anything"
for words in "bench --quik" "bench quik" "bench --log" "test --bogus-opt" "test -R" "test --quick -j" "test dump"; do
    # shellcheck disable=SC2086
    VEK_BUILD_DIR=$work/nobuild run refused $words
    [ "$RC" = 2 ] || { show "$work/refused.err"; fail "./vek $words: status $RC, expected 2"; }
    [ ! -e "$work/nobuild" ] || fail "./vek $words configured or built before refusing"
    rm -rf "$work/nobuild"
done

echo "== ./vek install shows its steps and the time taken"
run install install "$work/prefix"
[ "$RC" = 0 ] || { show "$work/install.err"; fail "./vek install: status $RC"; }
for line in "^vek: 1/2: " "^vek: 2/2: installing into $work/prefix$" "^vek: installed [0-9]* files under $work/prefix " \
    "^vek: took [0-9].* (build: .*, install: .*)$"; do
    grep -q -- "$line" "$work/install.out" || { show "$work/install.out"; fail "./vek install does not show '$line'"; }
done
[ -x "$work/prefix/bin/vekkernel" ] || fail "./vek install installed no vekkernel"

echo "== a build waits for another one in the same folder"
exec {lock}>>"$build/.vek-build.lock"
flock "$lock"
# (the build gets no copy of the lock's descriptor: it would hold the lock)
"$vek" build >"$work/build.out" 2>"$work/build.err" </dev/null {lock}>&- &
builder=$!
for _ in $(seq 600); do grep -q "another build in $build is running; waiting" "$work/build.err" && break; sleep 0.1; done
grep -q "waiting for it to finish" "$work/build.err" || { show "$work/build.err"; fail "./vek build did not wait for the lock"; }
ended "$builder" && fail "./vek build ended while another build held the folder"
grep -q "Built target" "$work/build.out" && fail "./vek build built while another build held the folder"
exec {lock}>&-
wait "$builder"
rc=$?
[ "$rc" = 0 ] || { show "$work/build.err"; fail "./vek build after the lock was released: status $rc"; }

echo "== packages that cannot be installed (no network)"
# A stand-in apt-get that fails as an offline one does, and stand-ins for
# the checks of what is installed.
mkdir -p "$work/offline"
printf '#!/bin/sh
for i in 1 2 3 4 5 6 7 8; do echo "E: Failed to fetch http://deb.example/pool/$i"; done >&2
exit 100
' \
    >"$work/offline/apt-get"
chmod +x "$work/offline/apt-get"
# packages MISSING_TEST MISSING_BUILD: need_packages test with those
# missing; prints NOT_INSTALLED and what the suite would leave out.
packages() {
    local test_missing=$1 build_missing=$2
    (
        PATH=$work/offline:$PATH ROOT=$root
        die() { echo "vek: $*" >&2; exit 1; }
        . "$root/tools/vekctl/setup.sh"
        missing_test_packages() { [ -z "$test_missing" ] || printf '%s\n' $test_missing; }
        missing_build_packages() { [ -z "$build_missing" ] || printf '%s\n' $build_missing; }
        need_packages test || exit
        echo "not installed: ${NOT_INSTALLED[*]}"
        echo "left out: $(left_out_tests)"
        report_not_installed
    ) >"$work/pkg.out" 2>"$work/pkg.err" </dev/null
    RC=$?
}
packages "tshark groff" ""
[ "$RC" = 0 ] || { show "$work/pkg.err"; fail "missing test packages stopped the run (status $RC)"; }
grep -q "^not installed: tshark groff$" "$work/pkg.out" || { show "$work/pkg.out"; fail "the packages not installed are not kept for the report"; }
grep -q '^left out: ^(install)\$$' "$work/pkg.out" || { show "$work/pkg.out"; fail "the install test is not left out without groff"; }
grep -q "^  tshark: skipped: trace_golden_tshark$" "$work/pkg.out" || { show "$work/pkg.out"; fail "the report does not say what tshark's absence skips"; }
grep -q "E: Failed" "$work/pkg.out" "$work/pkg.err" && { show "$work/pkg.err"; fail "apt-get's errors are shown"; }
if [ "$(id -u)" = 0 ]; then
    [ "$(grep -c . "$work/pkg.err")" = 1 ] && grep -q "could not install tshark groff (no network?); going on" "$work/pkg.err" \
        || { show "$work/pkg.err"; fail "not one warning for the packages that could not be installed"; }
    packages "tshark" "libbenchmark-dev"
    [ "$RC" = 1 ] || fail "a build package that could not be installed: status $RC, expected 1"
    grep -q "could not install libbenchmark-dev, which the build needs" "$work/pkg.err" || { show "$work/pkg.err"; fail "no reason for the stop"; }
fi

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
