#!/usr/bin/env bash
# Where the dissector's installer puts vek.lua, and whether what it says
# then is true: into Wireshark's personal Lua plugin folder (by default, or
# named as DIR by another spelling of it) it says Wireshark loads it from
# there; into any other folder it says Wireshark does not look there and
# how to load it (-X lua_script:...). With tshark installed, each claim is
# checked on a capture: the protocol column reads VEK only where the
# message says the dissector is loaded, and the command line it gives
# loads it.
#
# usage: install_test.sh WIRESHARK_DIR CAPTURE
#   WIRESHARK_DIR  the build's share/vek/wireshark (vek.lua, install.sh)
#   CAPTURE        a capture of vek datagrams (tests/golden/vek.pcap)
set -u
dir=$1 pcap=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-wireshark-install.XXXXXX")
home=$work/home
failures=0
trap 'if [ "$failures" = 0 ]; then rm -rf "$work"; else echo "files kept in $work"; fi' EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
show() { echo "--- $1"; cat "$1"; echo "---"; }
tshark=$(command -v tshark)
[ -n "$tshark" ] || echo "tshark is not installed: the messages are checked, not what tshark loads"

# As a user with an empty home would: no dissector anywhere yet.
as_user() { HOME=$home XDG_CONFIG_HOME=$home/.config "$@"; }
personal=$home/.local/lib/wireshark/plugins
if [ -n "$tshark" ]; then
    personal=$(as_user tshark -G folders 2>/dev/null | sed -n 's/^Personal Lua Plugins:[[:space:]]*//p')
fi
# protocol [TSHARK ARGS...]: the protocol column of the capture's first packet.
protocol() { as_user tshark -n "$@" -r "$pcap" -c 1 -T fields -e _ws.col.Protocol 2>/dev/null; }

# case WHAT DIR_ARG INSTALLED_AT LOADED(yes|no)
check() {
    local what=$1 arg=$2 at=$3 loaded=$4 out=$work/out
    echo "== $what"
    rm -rf "$home" "$work/elsewhere"
    # shellcheck disable=SC2086
    as_user bash "$dir/install.sh" $arg >"$out" 2>&1 || { show "$out"; fail "$what: install.sh failed"; return; }
    [ -f "$at/vek.lua" ] || { show "$out"; fail "$what: no $at/vek.lua"; }
    grep -q "^installed $(realpath -m "$at")/vek.lua$" "$out" || { show "$out"; fail "$what: does not say where it installed"; }
    local x; x=$(grep -o -- "-X lua_script:[^ ]*" "$out" | head -n 1)
    if [ "$loaded" = yes ]; then
        grep -q "Wireshark and tshark load it from there" "$out" || { show "$out"; fail "$what: does not say Wireshark loads it"; }
        [ -z "$x" ] || { show "$out"; fail "$what: asks for -X where it is not needed"; }
        [ -z "$tshark" ] || [ "$(protocol)" = VEK ] || fail "$what: tshark did not load the installed dissector"
    else
        grep -q "Wireshark does not look in $at" "$out" || { show "$out"; fail "$what: does not say Wireshark will not find it"; }
        [ -n "$x" ] || { show "$out"; fail "$what: does not say how to load it"; return; }
        if [ -n "$tshark" ]; then
            [ "$(protocol)" != VEK ] || fail "$what: tshark loads it anyway: the message is wrong"
            # shellcheck disable=SC2086
            [ "$(protocol $x)" = VEK ] || fail "$what: tshark $x did not load it"
        fi
    fi
}

check "no folder: the personal Lua plugin folder" "" "$personal" yes
check "the personal folder, spelled another way" "$personal/../plugins/" "$personal" yes
check "any other folder" "$work/elsewhere" "$work/elsewhere" no

[ "$failures" = 0 ] && echo "wireshark install tests passed"
[ "$failures" = 0 ]
