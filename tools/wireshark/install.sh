#!/usr/bin/env bash
# Installs the vek dissector (vek.lua) into the user's personal Wireshark Lua
# plugin folder, where Wireshark and tshark load it at start-up.
#
#   install.sh          copy vek.lua into the personal Lua plugin folder
#   install.sh DIR      copy it into DIR instead
#
# The folder is the one Wireshark itself reports ("Personal Lua Plugins" of
# `tshark -G folders`); without tshark it is ~/.local/lib/wireshark/plugins,
# the folder of Wireshark 2.6 and later (older releases read
# ${XDG_CONFIG_HOME:-~/.config}/wireshark/plugins). Run it as the user who
# runs Wireshark: under sudo it would install for root.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src="$here/vek.lua"

plugin_dir() {
    local dir=""
    if command -v tshark > /dev/null 2>&1; then
        dir=$(tshark -G folders 2> /dev/null | sed -n 's/^Personal Lua Plugins:[[:space:]]*//p')
    fi
    echo "${dir:-$HOME/.local/lib/wireshark/plugins}"
}

dest=${1:-$(plugin_dir)}
mkdir -p "$dest"
cp "$src" "$dest/vek.lua"
echo "installed $dest/vek.lua"
echo "Wireshark and tshark now decode UDP ports 8000 and 8001 as vek; try:"
echo "  tshark -i lo -f 'udp and host 127.0.0.222' -O vek -V     (needs root or CAP_NET_RAW)"
