#!/usr/bin/env bash
# fuzz/run.sh [SECONDS]: builds the kernel's fuzz target with clang
# (libFuzzer, ASan+UBSan) in build-fuzz and runs it for SECONDS (default 60).
# The corpus grows in build-fuzz/fuzz-corpus; a failing input is saved in
# build-fuzz/fuzz-artifacts/ and the script exits non-zero. Replay one with
#   build-fuzz/bin/kernel_fuzz FILE
# The harness talks only to loopback sockets of its own (no fixed ports), so
# it can run beside a kernel.
set -euo pipefail

SECS="${1:-60}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${VEK_FUZZ_BUILD:-$ROOT/build-fuzz}"
JOBS="${VEK_JOBS:-$(nproc 2>/dev/null || echo 2)}"

command -v clang++ >/dev/null || { echo "fuzz: clang++ not found (apt-get install clang libclang-rt-14-dev)" >&2; exit 2; }

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DVEK_FUZZ=ON -DVEK_SANITIZE=address \
  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD.configure.log" 2>&1 \
  || { cat "$BUILD.configure.log" >&2; exit 1; }
cmake --build "$BUILD" -j "$JOBS" --target kernel_fuzz kernel_fuzz_seeds >"$BUILD.build.log" 2>&1 \
  || { tail -40 "$BUILD.build.log" >&2; exit 1; }

CORPUS="$BUILD/fuzz-corpus"
SEEDS="$BUILD/fuzz-seeds"
ARTIFACTS="$BUILD/fuzz-artifacts"
mkdir -p "$CORPUS" "$SEEDS" "$ARTIFACTS"
"$BUILD/bin/kernel_fuzz_seeds" "$SEEDS"

# -timeout: no single input may take long (the kernel never waits for a
# copy block).
exec "$BUILD/bin/kernel_fuzz" -max_total_time="$SECS" -max_len=2048 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$ARTIFACTS/" "$CORPUS" "$SEEDS"
