#!/usr/bin/env bash
# Golden checks of the protocol tracers. Called by ctest with one of:
#   capture   the generator still writes the checked-in capture
#   vektrace  vektrace -r decodes it as the checked-in text (and diagram),
#             with answer delays (-T, -ttt) and the summary (-c), and saves
#             it as pcapng (-w) that reads back the same
#   tshark    the Wireshark dissector decodes it as the checked-in text,
#             answers linked to their requests
#   install   the install script puts it where tshark loads it, and the
#             installed copy and -X lua_script together load without error
#   live      vektrace, capturing live in a network namespace of its own,
#             prints the golden lines while the exchange is sent over sockets
# Environment: VEKTRACE, MAKE_VEK_CAPTURE, VEK_LUA, GOLDEN, WORK.
# Exit 77 means skipped (something needed is absent).
set -u
SKIP=77
mkdir -p "$WORK"
PCAP="$GOLDEN/vek.pcap"

skip() { echo "SKIPPED: $*"; exit $SKIP; }

# Diffs an expected golden file with what was produced; fails on a difference.
same() {
    if ! diff -u "$1" "$2"; then
        echo "FAILED: $2 differs from $1 (to accept the new output: cp $2 $1)"
        exit 1
    fi
}

need_vektrace() {
    [ -n "${VEKTRACE:-}" ] && [ -x "$VEKTRACE" ] || skip "vektrace not built (libpcap-dev was missing at configure time)"
}

# tshark's -V output, less what depends on the host or the Wireshark version:
# the link layer's line, arrival times in the local time zone, the frame's
# protocol list (only -O vek is shown in full, but be safe if that changes).
normalise_tshark() {
    sed -e '/^Ethernet II,/d' -e '/^    Arrival Time:/d' -e '/^    UTC Arrival Time:/d' -e '/^    \[Protocols in frame:/d' \
        -e '/^    Encapsulation type:/d' -e '/^    \[Coloring Rule/d' \
        -e 's/[[:space:]]*$//'
}

case "${1:-}" in
capture)
    "$MAKE_VEK_CAPTURE" --pcap "$WORK/vek.pcap" || exit 1
    cmp "$PCAP" "$WORK/vek.pcap" || { echo "FAILED: $PCAP is not what make_vek_capture writes"; exit 1; }
    ;;
vektrace)
    need_vektrace
    "$VEKTRACE" -r "$PCAP" --mermaid "$WORK/vek.mmd" > "$WORK/vek.vektrace.txt" || exit 1
    same "$GOLDEN/vek.vektrace.txt" "$WORK/vek.vektrace.txt"
    same "$GOLDEN/vek.mmd" "$WORK/vek.mmd"
    "$VEKTRACE" -r "$PCAP" -p pm > "$WORK/vek.vektrace-pm.txt" || exit 1
    same "$GOLDEN/vek.vektrace-pm.txt" "$WORK/vek.vektrace-pm.txt"
    "$VEKTRACE" -r "$PCAP" -p 35547 -e ebadseq -e COPYOUT_ACK > "$WORK/vek.vektrace-codes.txt" || exit 1
    same "$GOLDEN/vek.vektrace-codes.txt" "$WORK/vek.vektrace-codes.txt"
    "$VEKTRACE" -r "$PCAP" -T -ttt > "$WORK/vek.vektrace-T.txt" || exit 1
    same "$GOLDEN/vek.vektrace-T.txt" "$WORK/vek.vektrace-T.txt"
    "$VEKTRACE" -r "$PCAP" -c > "$WORK/vek.vektrace-summary.txt" || exit 1
    same "$GOLDEN/vek.vektrace-summary.txt" "$WORK/vek.vektrace-summary.txt"
    # -w writes pcapng (its section header block first), and reading it back
    # decodes as the original.
    rm -f "$WORK/saved.pcapng"
    "$VEKTRACE" -r "$PCAP" -w "$WORK/saved.pcapng" > /dev/null || exit 1
    [ "$(od -An -tx1 -N4 "$WORK/saved.pcapng" | tr -d ' ')" = 0a0d0d0a ] ||
        { echo "FAILED: -w did not write pcapng"; exit 1; }
    "$VEKTRACE" -r "$WORK/saved.pcapng" > "$WORK/saved.txt" || exit 1
    same "$GOLDEN/vek.vektrace.txt" "$WORK/saved.txt"
    if "$VEKTRACE" -r "$PCAP" -w "$WORK/no-such-dir/x.pcapng" > /dev/null 2> "$WORK/w.err"; then
        echo "FAILED: -w into a missing folder succeeded"; exit 1
    fi
    grep -q "cannot write" "$WORK/w.err" || { cat "$WORK/w.err"; echo "FAILED: -w did not say why"; exit 1; }
    ;;
tshark)
    command -v tshark > /dev/null || skip "tshark is not installed (apt-get install tshark)"
    # A home without personal plugins: the decoding checked is the source's,
    # not that of a copy installed earlier with ./vek wireshark-install.
    export HOME="$WORK/home-empty" XDG_CONFIG_HOME="$WORK/home-empty/.config"
    rm -rf "$HOME"; mkdir -p "$HOME"
    # Two passes (-2), so that a request shows the frame of its answer.
    TZ=UTC tshark -n -2 -X lua_script:"$VEK_LUA" -r "$PCAP" -V -O vek 2> "$WORK/tshark.err" \
        | normalise_tshark > "$WORK/vek.tshark.txt"
    if grep -qi 'lua' "$WORK/tshark.err" || grep -q 'Lua Error' "$WORK/vek.tshark.txt"; then
        cat "$WORK/tshark.err"; grep 'Lua Error' "$WORK/vek.tshark.txt"
        echo "FAILED: the dissector reported errors"; exit 1
    fi
    same "$GOLDEN/vek.tshark.txt" "$WORK/vek.tshark.txt"
    TZ=UTC tshark -n -X lua_script:"$VEK_LUA" -r "$PCAP" -T fields -e frame.number -e _ws.col.Protocol \
        -e _ws.col.Info 2> /dev/null > "$WORK/vek.tshark-summary.txt"
    same "$GOLDEN/vek.tshark-summary.txt" "$WORK/vek.tshark-summary.txt"
    # Each answer linked to its request and back, with its delay.
    TZ=UTC tshark -n -2 -X lua_script:"$VEK_LUA" -r "$PCAP" -T fields -e frame.number -e vek.code \
        -e vek.response_in -e vek.response_to -e vek.time 2> /dev/null > "$WORK/vek.tshark-links.txt"
    same "$GOLDEN/vek.tshark-links.txt" "$WORK/vek.tshark-links.txt"
    ;;
install)
    command -v tshark > /dev/null || skip "tshark is not installed (apt-get install tshark)"
    home="$WORK/home"
    rm -rf "$home"
    HOME="$home" XDG_CONFIG_HOME="$home/.config" bash "$(dirname "$VEK_LUA")/install.sh" > /dev/null || exit 1
    # Installed, the dissector loads without -X.
    got=$(HOME="$home" XDG_CONFIG_HOME="$home/.config" tshark -n -r "$PCAP" -c 1 -T fields -e _ws.col.Protocol 2> /dev/null)
    [ "$got" = VEK ] || { echo "FAILED: tshark did not load the installed dissector (got '$got')"; exit 1; }
    # Installed and given with -X as well (the README's command after
    # ./vek wireshark-install): loaded twice, still no error.
    got=$(HOME="$home" XDG_CONFIG_HOME="$home/.config" tshark -n -X lua_script:"$VEK_LUA" -r "$PCAP" -c 1 \
        -T fields -e _ws.col.Protocol 2> "$WORK/twice.err")
    if grep -qi 'lua\|error' "$WORK/twice.err" || [ "$got" != VEK ]; then
        cat "$WORK/twice.err"
        echo "FAILED: the dissector installed and given with -X (got '$got')"; exit 1
    fi
    ;;
live)
    need_vektrace
    [ "$(id -u)" = 0 ] || skip "a live capture needs root (or CAP_NET_RAW and a network namespace)"
    unshare -n true 2> /dev/null || skip "cannot make a network namespace (unshare -n)"
    count=$("$MAKE_VEK_CAPTURE" --count) || exit 1
    rm -f "$WORK/live.out" "$WORK/live.err"
    # In the namespace: start the capture, wait until it listens, send the
    # exchange, and wait (bounded) for vektrace to stop after the last datagram.
    unshare -n bash -c '
        ip link set lo up || exit 1
        timeout 30 "$0" --count "$1" > "$2/live.out" 2> "$2/live.err" &
        tracer=$!
        for _ in $(seq 100); do grep -q listening "$2/live.err" && break; sleep 0.1; done
        "$3" --send || exit 1
        wait $tracer' "$VEKTRACE" "$count" "$WORK" "$MAKE_VEK_CAPTURE"
    rc=$?
    [ $rc = 0 ] || { cat "$WORK/live.err"; echo "FAILED: live capture ended with $rc"; exit 1; }
    # Times differ from the file's; the rest of each line must not.
    cut -c13- "$GOLDEN/vek.vektrace.txt" > "$WORK/live.expected"
    cut -c13- "$WORK/live.out" > "$WORK/live.got"
    same "$WORK/live.expected" "$WORK/live.got"
    ;;
*)
    echo "usage: $0 capture|vektrace|tshark|install|live" >&2
    exit 2
    ;;
esac
echo "PASSED: $1"
