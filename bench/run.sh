#!/usr/bin/env bash
# Runs the vek benchmark and prints its table.
#
#   bench/run.sh [BUILD_DIR] [--log FILE] [--plot]
#
# BUILD_DIR defaults to ./build. Every process the benchmark starts writes its
# standard output and error to /dev/null, or to FILE with --log. --plot also
# draws docs/performance.png (gnuplot; installed from Debian's packages when
# missing and run as root). The kernel's ports are fixed, so the run happens
# in a network namespace of its own when it can (root and unshare).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
LOG=""
PLOT=0
EXTRA=()
while [ $# -gt 0 ]; do
  case "$1" in
    --log) LOG="$(realpath -m "$2")"; shift 2 ;;
    --plot) PLOT=1; shift ;;
    --quick) EXTRA=(--samples 4000 --secs 1 --idle 5 --runs 10 --flood-secs 3); shift ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) BUILD="$(realpath -m "$1")"; shift ;;
  esac
done

# Builds what the benchmark runs; vekpm, vekrun and the runtime (start-up
# figure), vekstorm and the echo pair (flood figure) are optional: a figure
# whose programs did not build is reported as not measured.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD" -j "$(nproc)" --target vekbench vekkernel >/dev/null
for t in vekpm vekrun veklib vekstorm vekecho_server vekecho_client; do
  cmake --build "$BUILD" -j "$(nproc)" --target "$t" >/dev/null 2>&1 || true
done

DATA="$BUILD/bench-data"
mkdir -p "$DATA"
[ -n "$LOG" ] && : >"$LOG"
ARGS=(--bindir "$BUILD/bin" --data "$DATA" ${LOG:+--log "$LOG"} "${EXTRA[@]}")

if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  unshare -n sh -c 'ip link set lo up && exec "$@"' vekbench "$BUILD/bin/vekbench" "${ARGS[@]}"
else
  "$BUILD/bin/vekbench" "${ARGS[@]}"
fi

if [ "$PLOT" = 1 ]; then
  if ! command -v gnuplot >/dev/null; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y gnuplot-nox >/dev/null
    else
      echo "run.sh: --plot needs gnuplot (apt-get install -y gnuplot-nox)" >&2
      exit 1
    fi
  fi
  gnuplot -e "data='$DATA'; out='$ROOT/docs/performance.png'" "$ROOT/bench/plot.gp"
  echo "plot: $ROOT/docs/performance.png"
fi
