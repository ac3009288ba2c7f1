#!/usr/bin/env bash
# wire_config_test.sh BIN: system.sh's protocol facts (VEK_HOST, the ports,
# VEK_NONE, VEK_ANY, ...) are the same whether read from the built kernel's
# --print-config or, before a build, from the protocol table's own lines.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
facts() {  # BIN: the VEK_ variables system.sh sets, one per line
  env -i BIN="$1" bash -c '. "$0"; set | grep "^VEK_[A-Z_]*=" | grep -v "^VEK_CODE_"' "$here/system.sh"
}
built="$(facts "$1")"
unbuilt="$(facts /nonexistent)"
grep -q "^VEK_HOST=" <<<"$built" || { echo "FAILED: the built kernel gave no VEK_HOST"; exit 1; }
grep -q "^VEK_CTRL_PORT=" <<<"$unbuilt" || { echo "FAILED: the table's lines gave no VEK_CTRL_PORT"; exit 1; }
diff <(echo "$built") <(echo "$unbuilt") || { echo "FAILED: the two readings of the protocol table differ"; exit 1; }
echo "PASSED: $(wc -l <<<"$built") facts agree"
