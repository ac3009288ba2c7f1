#!/usr/bin/env bash
# veklogcap keeps each log under its cap: a program that writes far more than
# the cap leaves FILE (the newest lines) and FILE.1 (the lines just before),
# each at most the cap, no third file, every line whole; the program's own
# exit status and pid are those the caller sees.
#
# usage: logcap_test.sh VEKLOGCAP
set -u
cap=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-logcap-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# 2000 numbered lines of 20 bytes on each stream (40 KB), cap 4000 bytes:
# on standard output in one large write (chunks far above the cap), on
# standard error line by line.
seq -f 'line %014g' 2000 >"$work/lines"
"$cap" --max 4000 "$work/out" "$work/err" -- sh -c '
    cat "$1"
    while read -r line; do echo "$line" >&2; done <"$1"
    echo "$$" > "$2/pid"; exit 3' sh "$work/lines" "$work" &
pid=$!
wait "$pid"
rc=$?
[ "$rc" = 3 ] || fail "exit status $rc, expected the program's 3"
[ "$(cat "$work/pid")" = "$pid" ] || fail "the program ran as pid $(cat "$work/pid"), not as \$! ($pid)"
# The logger ends when the program's pipes close; wait for the last line.
for _ in $(seq 50); do
    grep -q "line 00000000002000" "$work/out" "$work/err" 2>/dev/null && [ "$(grep -l "line 00000000002000" "$work/out" "$work/err" | wc -l)" = 2 ] && break
    sleep 0.1
done
for f in out err; do
    for part in "$work/$f" "$work/$f.1"; do
        [ -f "$part" ] || { fail "$part missing"; continue; }
        size=$(stat -c %s "$part")
        [ "$size" -le 4000 ] || fail "$part has $size bytes, more than the cap"
        grep -v -q -x 'line [0-9]\{14\}' "$part" && fail "$part has a cut line"
    done
    [ ! -e "$work/$f.2" ] || fail "a third $f file"
    [ "$(tail -n 1 "$work/$f")" = "line 00000000002000" ] || fail "$f does not end with the last line"
    # FILE.1 holds the lines right before FILE's first.
    first=$(head -n 1 "$work/$f" | grep -o '[0-9]*$')
    last1=$(tail -n 1 "$work/$f.1" | grep -o '[0-9]*$')
    [ $((10#$last1 + 1)) = $((10#$first)) ] || fail "$f.1 ends at $last1, $f begins at $first"
done
[ "$failures" = 0 ] && echo "logcap test passed"
[ "$failures" = 0 ]
