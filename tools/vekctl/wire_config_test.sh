#!/usr/bin/env bash
# wire_config_test.sh BIN: system.sh's protocol facts (VEK_HOST, the ports,
# VEK_NONE, VEK_ANY, the codes, ...) are what the built kernel prints with
# --print-config (the compiler's reading of the protocol table), whether
# system.sh takes them from the file the build wrote or, before a build,
# from the table's reader run as a script.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
facts() {  # BIN: the VEK_ variables system.sh sets, one per line
  env -i PATH="$PATH" BIN="$1" bash -c '. "$0"; set | grep "^VEK_[A-Z_]*="' "$here/system.sh"
}
kernel="$("$1/vekkernel" --print-config | sort)"
grep -q "^VEK_HOST=" <<<"$kernel" || { echo "FAILED: the built kernel gave no VEK_HOST"; exit 1; }
grep -q "^VEK_CODE_SEND=" <<<"$kernel" || { echo "FAILED: the built kernel gave no VEK_CODE_SEND"; exit 1; }
[ -r "$1/../share/vek/vekwire.sh" ] || { echo "FAILED: the build wrote no share/vek/vekwire.sh"; exit 1; }
for bin in "$1" /nonexistent; do
  diff <(echo "$kernel") <(facts "$bin") || { echo "FAILED: system.sh (BIN=$bin) and the kernel disagree"; exit 1; }
done
echo "PASSED: $(wc -l <<<"$kernel") facts agree"
