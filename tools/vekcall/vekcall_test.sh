#!/usr/bin/env bash
# vek call and vek serve against a real kernel and vekpm: pm's GETPID, the
# system task's times request, a name nobody holds refused by name, the
# command lines refused with status 2, and a server that answers sendrecs,
# survives a plain send, shows text beside the numbers and a notification
# with its notifier, and unbinds on Ctrl-C.
# usage: vekcall_test.sh BIN_DIR. Starts a kernel on the fixed ports: run it
# in a network namespace of its own when another kernel may be running.
set -u
bin=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vekcall-test.XXXXXX")
pids=()
failures=0
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    [ "$failures" -eq 0 ] && rm -rf "$work" || echo "files kept in $work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { fail "$*"; exit 1; }

# Polls FILE until it contains TEXT, for at most SECONDS.
wait_for() {
    local tenths=$(($3 * 10))
    until grep -q -- "$2" "$1" 2>/dev/null; do
        [ "$tenths" -gt 0 ] || return 1
        sleep 0.1; tenths=$((tenths - 1))
    done
}

# check NAME WANT_STATUS PATTERN... -- ARGS: runs vekcall ARGS (bounded);
# its status must be WANT_STATUS and its output (both streams) must match
# every PATTERN (grep -E).
check() {
    local name=$1 want=$2 patterns=() out rc
    shift 2
    while [ "$1" != -- ]; do patterns+=("$1"); shift; done
    shift
    out=$(timeout 10 "$bin/vekcall" "$@" 2>&1)
    rc=$?
    [ "$rc" -eq "$want" ] || fail "$name: status $rc, not $want; output: $out"
    for p in "${patterns[@]}"; do
        grep -Eq -- "$p" <<<"$out" || fail "$name: no line matching '$p' in: $out"
    done
}

check "help" 0 '^usage: vek call' -- call --help
check "no command" 2 '^usage: vek call' --
check "call without M_TYPE" 2 'DEST and M_TYPE are needed' -- call pm
check "unknown option" 2 "unknown option '--bogus'" -- call --bogus pm 20
check "unknown name" 2 "'nosuch' is neither an endpoint nor a system process \(idle, clock, system" -- call nosuch 20
check "unknown field" 2 "no field 'm9i1'" -- call pm 20 m9i1=1
check "bad value" 2 "m1i1: 'x' is not a number" -- call pm 20 m1i1=x
check "value out of range" 2 "m1i1: '99999999999999999999' is out of range" -- call pm 1 m1i1=99999999999999999999
check "serve without a name" 2 'one NAME is needed' -- serve
check "no kernel" 1 'cannot bind' -- call pm 20

[ -z "$(ss -H -u -a -n '( sport = :8000 or sport = :8001 )' 2>/dev/null)" ] ||
    die "UDP port 8000 or 8001 is taken: run this test in a network namespace of its own"
"$bin/vekkernel" >"$work/kernel.out" 2>/dev/null &
pids+=("$!")
wait_for "$work/kernel.out" "VEKKERNEL IPC server initialized" 5 || die "vekkernel did not start"
"$bin/vekpm" >/dev/null 2>"$work/pm.err" &
pids+=("$!")
wait_for "$work/pm.err" ":mnx_receive:" 5 || die "vekpm did not bind"

check "pm's GETPID" 0 '^code RECEIVE_ACK$' '^m_source 0 \(pm\)$' '^m_type 4[0-9]{6}$' '^m1i1 0$' -- call pm 20
check "system's times" 0 '^code RECEIVE_ACK$' '^m_source -2 \(system\)$' '^m4l5 ' -- call --view 4 system 1561
check "a system name nobody holds" 1 '^code EBADSRCDST \(-103\)$' 'fs refused the call: EBADSRCDST' -- call fs 1
check "an endpoint nobody holds" 1 '^code EBADSRCDST \(-103\)$' -- call 35555 1

"$bin/vekcall" serve callsrv --echo >"$work/serve.out" 2>"$work/serve.err" &
server=$!
pids+=("$server")
wait_for "$work/serve.out" "endpoint" 5 || die "vek serve did not bind: $(cat "$work/serve.err")"
ep=$(sed -n 's/^vek serve: bound as callsrv, endpoint \(-\{0,1\}[0-9]*\)$/\1/p' "$work/serve.out")
[ -n "$ep" ] || die "vek serve printed no endpoint: $(cat "$work/serve.out")"
check "sendrec to the server" 0 '^code RECEIVE_ACK$' "^m_source $ep\$" '^m_type 5$' '^m3ca1 "hello"$' -- call "$ep" 5 m3ca1=hello
check "a plain send" 0 '^code SEND_ACK$' -- call --send "$ep" 6
# ENOTREADY, or EBADSRCDST when the sender has already unbound: dropped either way.
wait_for "$work/serve.out" "not answered: .* is not waiting (E" 5 || fail "the server did not drop the answer to a plain send"
check "the server still answers" 0 '^code RECEIVE_ACK$' '^m_type 7$' '^m1i1 -1$' -- call "$ep" 7 m1i1=-1
check "text beside the number" 0 '^m1i1 1819043176 "hell"$' '^m1i2 111 "o"$' -- call "$ep" 8 m1i1=0x6c6c6568 m1i2=111
wait_for "$work/serve.out" '^m1i1 1819043176 "hell"$' 5 || fail "the server did not show the text beside the number"
# The notifier unbinds at once, and a slot's end takes back the notification
# it left pending: notify only once the server is back in its receive (the
# kernel's table says so), or a loaded machine loses the race.
wait_receiving() {
    local tenths=50
    until "$bin/vekps" 2>/dev/null | grep -q "^callsrv .*receiving from ANY"; do
        [ "$tenths" -gt 0 ] || return 1
        sleep 0.1; tenths=$((tenths - 1))
    done
}
wait_receiving || fail "the server is not back in its receive: $("$bin/vekps" 2>&1)"
check "a notification" 0 'code NOTIFY sent' -- call --notify "$ep" 0
wait_for "$work/serve.out" "^m_type 4[0-9][0-9][0-9]$" 5 || fail "the server did not show the notification"
grep -Eq '^received notification from [0-9]+\([0-9]+\), time -?[0-9]+$' "$work/serve.out" ||
    fail "the notification is not announced with its notifier: $(tail -12 "$work/serve.out")"
kill -INT "$server"
wait "$server"
rc=$?
[ "$rc" -eq 0 ] || fail "vek serve ended with $rc after Ctrl-C"
grep -q "stopped by signal 2, unbound (0)" "$work/serve.out" || fail "vek serve did not unbind on Ctrl-C: $(tail -3 "$work/serve.out")"
check "the server is gone" 1 'EBADSRCDST' -- call "$ep" 5

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "vekcall test passed"
