#!/usr/bin/env bash
# Runs the vek benchmark and prints its table.
#
#   bench/run.sh [BUILD_DIR] [--log FILE] [--plot] [--quick]
#
# BUILD_DIR defaults to ./build. Every process the benchmark starts writes its
# standard output and error to /dev/null, or to FILE with --log. --plot also
# draws docs/performance.png (gnuplot; installed from Debian's packages when
# missing and run as root). The kernel's ports are fixed, so the run happens
# in a network namespace of its own when it can (root and unshare).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# How errors name this script: ./vek bench runs it as "vek: bench".
ME="${VEK_BENCH_NAME:-run.sh}"
BUILD="$ROOT/build"
LOG=""
PLOT=0
EXTRA=()
while [ $# -gt 0 ]; do
  case "$1" in
    --log) [ $# -ge 2 ] || { echo "$ME: --log needs a FILE" >&2; exit 2; }
      LOG="$(realpath -m "$2")"; shift 2 ;;
    --plot) PLOT=1; shift ;;
    --quick) EXTRA=(--samples 4000 --secs 1 --idle 5 --runs 10 --proc-runs 3 --flood-secs 3); shift ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    -*) echo "$ME: unknown option '$1' (options: --log FILE, --plot, --quick)" >&2; exit 2 ;;
    *) [ -z "${BUILD_GIVEN:-}" ] || { echo "$ME: unexpected argument '$1'" >&2; exit 2; }
      BUILD_GIVEN=1; BUILD="$(realpath -m "$1")"; shift ;;
  esac
done

# Builds what the benchmark runs (the options are checked first: nothing
# is built for a command line that is refused); vekpm, vekrun and the
# runtime (start-up figure), vekstorm and the echo pair (flood figure) are
# optional: a figure whose programs did not build is reported as not
# measured. The build folder's lock keeps another build out meanwhile.
JOBS="$(nproc)"
die() { echo "$ME: $*" >&2; exit 1; }
# shellcheck source=../tools/vekctl/setup.sh
. "$ROOT/tools/vekctl/setup.sh"
need_packages
if [ "$PLOT" = 1 ] && ! command -v gnuplot >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt_install gnuplot-nox || die "--plot needs gnuplot, which could not be installed (no network?)"
  else
    die "--plot needs gnuplot (apt-get install -y gnuplot-nox)"
  fi
fi
lock_build "$BUILD"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target vekbench vekkernel >/dev/null
for t in vekpm vekrun veklib samples vekstorm vekecho_server vekecho_client vekbench_getpid vekbench_explore \
  vekrs vekds vekcounter vekheal; do
  cmake --build "$BUILD" -j "$JOBS" --target "$t" >/dev/null 2>&1 || true
done
unlock_build

DATA="$BUILD/bench-data"
mkdir -p "$DATA"
[ -n "$LOG" ] && : >"$LOG"
ARGS=(--bindir "$BUILD/bin" --data "$DATA" ${LOG:+--log "$LOG"} "${EXTRA[@]}")

if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  unshare -n sh -c 'ip link set lo up && exec "$@"' vekbench "$BUILD/bin/vekbench" "${ARGS[@]}"
else
  "$BUILD/bin/vekbench" "${ARGS[@]}"
fi

# The explorer's speed (vekbench_explore) needs no kernel and no network.
if [ -x "$BUILD/bin/vekbench_explore" ]; then
  "$BUILD/bin/vekbench_explore" "$ROOT/examples/explore" | { if [ -n "$LOG" ]; then tee -a "$LOG"; else cat; fi; }
fi

# The self-healing figure: downtime from a service's kill to its first answer.
if [ -x "$BUILD/bin/vekheal" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  unshare -n sh -c 'ip link set lo up && exec "$@"' heal "$ROOT/bench/heal_downtime.sh" "$BUILD/bin" |
    tee -a ${LOG:-/dev/null}
else
  echo "bench: heal_downtime_ms not measured (needs root for a private network namespace, and vekheal)"
fi

if [ "$PLOT" = 1 ]; then
  gnuplot -e "data='$DATA'; out='$ROOT/docs/performance.png'" "$ROOT/bench/plot.gp"
  echo "plot: $ROOT/docs/performance.png"
fi
