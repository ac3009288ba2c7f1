# Set-up shared by ./vek and the demo runner: packages, configure, build.
# Sourced; expects ROOT, BUILD and JOBS.

# missing_build_packages: the Debian packages a build needs that are not
# installed, one a line.
missing_build_packages() {
  command -v cmake >/dev/null || echo cmake
  command -v g++ >/dev/null || echo g++
  command -v make >/dev/null || echo make
  [ -f /usr/include/gtest/gtest.h ] || echo libgtest-dev
  [ -f /usr/include/benchmark/benchmark.h ] || echo libbenchmark-dev
}

# missing_test_packages: those the suite uses that are not installed (the
# suite runs without them: see tests_without).
missing_test_packages() {
  command -v pkg-config >/dev/null || echo pkg-config
  [ -f /usr/include/pcap/pcap.h ] || echo libpcap-dev
  command -v tshark >/dev/null || echo tshark
  command -v groff >/dev/null || echo groff
  command -v man >/dev/null || echo man-db
  command -v ss >/dev/null || echo iproute2
  command -v clang++ >/dev/null || { echo clang; echo libclang-rt-14-dev; }
  [ -f /usr/include/httplib.h ] || echo libcpp-httplib-dev
  command -v chromium >/dev/null || echo chromium
  command -v curl >/dev/null || echo curl
  [ -x /usr/bin/python3 ] || echo python3
  /usr/bin/python3 -c 'import pytest' 2>/dev/null || echo python3-pytest
  /usr/bin/python3 -c 'import setuptools' 2>/dev/null || echo python3-setuptools
  /usr/bin/python3 -c 'import ensurepip' 2>/dev/null || echo python3-venv
}

# tests_without PACKAGE: what the suite does without it: "SKIP TESTS" for
# tests that skip themselves (or are not built) and say so, "LEAVE TESTS"
# for tests that would fail and that the suite leaves out instead.
tests_without() {
  case "$1" in
    libpcap-dev) echo "SKIP vektrace is not built: trace_golden_vektrace, trace_golden_live" ;;
    tshark) echo "SKIP trace_golden_tshark" ;;
    pkg-config|groff|man-db|iproute2) echo "LEAVE install" ;;
    clang|libclang-rt-14-dev) echo "SKIP kernel_fuzz is not built" ;;
    libcpp-httplib-dev) echo "SKIP vekweb is not built: web_browser" ;;
    chromium) echo "SKIP web_browser" ;;
    curl) echo "LEAVE web_browser" ;;
    python3|python3-pytest) echo "SKIP python, python_slow" ;;
    python3-setuptools|python3-venv) echo "SKIP the pip install of the Python package (in python)" ;;
  esac
}

# left_out_tests: the ctest regex of the tests that would fail for want of
# a package that is not installed (nothing when none).
left_out_tests() {
  local pkg how tests names=()
  for pkg in "${NOT_INSTALLED[@]}"; do
    read -r how tests <<<"$(tests_without "$pkg")"
    [ "$how" = LEAVE ] && names+=("$tests")
  done
  [ ${#names[@]} -gt 0 ] || return 0
  local IFS='|'
  echo "^(${names[*]})\$"
}

# report_not_installed: what the suite did without each package it could
# not have (after the skipped tests' list).
report_not_installed() {
  [ ${#NOT_INSTALLED[@]} -gt 0 ] || return 0
  echo "vek: not installed, and what the suite did without it:"
  local pkg how tests
  for pkg in "${NOT_INSTALLED[@]}"; do
    read -r how tests <<<"$(tests_without "$pkg")"
    case "$how" in
      SKIP) echo "  $pkg: skipped: $tests" ;;
      LEAVE) echo "  $pkg: left out: $tests" ;;
    esac
  done
}

# need_packages [test]: the Debian packages a build needs, plus with "test"
# those the suite uses (tshark, libpcap-dev, man page tools, clang for the
# fuzz test, cpp-httplib for vekweb, chromium and curl for its browser
# test, Debian's python3 with pytest, setuptools and venv for the Python
# package). Installed with apt-get when run as root. The build's own
# packages are required: without them the run stops. The suite's are not:
# when they cannot be installed (no network, say) one warning names them
# and the run goes on; their names are left in NOT_INSTALLED for the
# suite's report.
NOT_INSTALLED=()
need_packages() {
  local missing=() extra=()
  mapfile -t missing < <(missing_build_packages)
  [ "${1:-}" != test ] || mapfile -t extra < <(missing_test_packages)
  local all=("${missing[@]}" "${extra[@]}")
  [ ${#all[@]} -gt 0 ] || return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "vek: installing ${all[*]}"
    apt_install "${all[@]}" && return 0
    # Perhaps part of them came in: ask again.
    mapfile -t missing < <(missing_build_packages)
    [ ${#missing[@]} -eq 0 ] || die "could not install ${missing[*]}, which the build needs (no network? apt-get install -y ${missing[*]})"
    [ "${1:-}" != test ] || mapfile -t extra < <(missing_test_packages)
    [ ${#extra[@]} -eq 0 ] || echo "vek: could not install ${extra[*]} (no network?); going on without them" >&2
  elif [ ${#missing[@]} -gt 0 ]; then
    die "missing packages: ${missing[*]} (sudo apt-get install -y ${missing[*]})"
  else
    echo "vek: not installed: ${extra[*]}; going on without them (sudo apt-get install -y ${extra[*]})"
  fi
  NOT_INSTALLED=("${extra[@]}")
}

# apt_install PACKAGE...: non-interactive (tshark asks about capture rights
# otherwise); refreshes the package lists once if they are stale. Quiet:
# the caller says what failed.
apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq "$@" >/dev/null 2>&1 && return 0
  apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq "$@" >/dev/null 2>&1
}

# lock_build DIR: takes the build folder's lock (DIR/.vek-build.lock),
# waiting while another build holds it: two builds in one folder at once
# corrupt each other. Held by this shell until unlock_build (or its exit);
# released before anything long-lived starts, which would inherit it.
BUILD_LOCK_FD=
lock_build() {
  [ -z "$BUILD_LOCK_FD" ] || return 0
  mkdir -p "$1"
  exec {BUILD_LOCK_FD}>>"$1/.vek-build.lock"
  flock -n "$BUILD_LOCK_FD" && return 0
  echo "vek: another build in $1 is running; waiting for it to finish" >&2
  flock "$BUILD_LOCK_FD"
}

unlock_build() {
  [ -n "$BUILD_LOCK_FD" ] || return 0
  exec {BUILD_LOCK_FD}>&-
  BUILD_LOCK_FD=
}

# configure BUILD_DIR [cmake args...]: quiet, but CMake's warnings (a part
# not built, say) are shown.
configure() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
}

# A build folder's stamps (BUILD/.vek-stamps/NAME): written after a build
# that succeeded, with the time it started, so that a source saved during
# the build makes the next check build again. "all" is './vek build''s,
# "run" ensure_built's for what running the system needs, "run+vekps" (say)
# for that and the programs it was asked for as well.
stamp_path() { echo "$BUILD/.vek-stamps/$1"; }
run_stamp() { local IFS=+; echo "run${*:++$*}"; }

# newer_source STAMP: the first file of the source tree newer than STAMP
# (nothing when none is). The build folders, run folders, the repository's
# own files and the prose (*.md) are not sources.
newer_source() {
  find "$ROOT" -mindepth 1 \( -path "$ROOT/.git" -o -path "$ROOT/build*" -o -path "$BUILD" -o -path "$ROOT/.vek-run" \
    -o -path "$RUN" -o -name __pycache__ -o -name .pytest_cache -o -name '*.md' \) -prune \
    -o -newer "$1" -print -quit 2>/dev/null
}

# stamp_is_current NAME: a build stamped NAME succeeded after the last
# change of every source.
stamp_is_current() {
  local stamp; stamp="$(stamp_path "$1")"
  [ -f "$stamp" ] && [ -z "$(newer_source "$stamp")" ]
}

# build_is_current [PROGRAM...]: the last build that succeeded (./vek build,
# or ensure_built) is newer than every source, and the programs are in BIN.
# A look at time stamps: nothing is configured or built.
build_is_current() {
  local program
  for program in vekkernel "$@"; do [ -x "$BIN/$program" ] || return 1; done
  stamp_is_current all || stamp_is_current "$(run_stamp "$@")"
}

# build_reason [PROGRAM...]: why ensure_built builds, in a few words.
build_reason() {
  local program stamp newer
  [ -x "$BIN/vekkernel" ] || { echo "first build: a few minutes"; return; }
  for program in "$@"; do [ -x "$BIN/$program" ] || { echo "$program is not built yet"; return; }; done
  stamp="$(stamp_path "$(run_stamp "$@")")"
  [ -f "$stamp" ] || stamp="$(stamp_path all)"
  [ -f "$stamp" ] || { echo "no build of ./vek's recorded in $BUILD yet"; return; }
  newer="$(newer_source "$stamp")"
  echo "${newer#"$ROOT/"} changed since the last build"
}

# start_stamp NAME: a new stamp for NAME, dated now, put in place by
# finish_stamp once the build has succeeded.
start_stamp() {
  mkdir -p "$BUILD/.vek-stamps"
  touch "$(stamp_path "$1").new"
}
finish_stamp() { mv -f "$(stamp_path "$1").new" "$(stamp_path "$1")"; }

# why_not_built TARGET: what a target that this configuration leaves out
# needs (nothing for a target that is always built).
why_not_built() {
  case "$1" in
    vekweb) echo "cpp-httplib (apt-get install libcpp-httplib-dev)" ;;
  esac
}

# ensure_built [TARGET...]: brings up to date what running the system needs
# (the kernel, vekpm, vekrun, the runtime, the samples, the log capper) and
# the TARGETs (programs of BIN). When no source is newer than the last
# build that succeeded, that is all it does (a few milliseconds); otherwise
# it says "building…", configures and builds, with the output in
# RUN/build.log. './vek build' builds the rest (tests, tools).
ensure_built() {
  mkdir -p "$RUN"
  # The lock first: a build running in this folder is waited for.
  lock_build "$BUILD"
  if build_is_current "$@"; then unlock_build; return 0; fi
  echo "vek: building… ($(build_reason "$@"); output in $RUN/build.log)" >&2
  need_packages
  start_stamp "$(run_stamp "$@")"
  # Configured on every build (under a second when nothing changed): a
  # folder configured before an update does not know the targets it added.
  configure "$BUILD" 2>"$RUN/build.log" || die "configure failed; see $RUN/build.log"
  local target
  for target in "$@"; do
    [ -z "$(why_not_built "$target")" ] || grep -q "^$target:" "$BUILD/Makefile" \
      || die "$target is not built: it needs $(why_not_built "$target")"
  done
  cmake --build "$BUILD" -j "$JOBS" --target vekkernel vekpm vekrun veklib samples veklogcap sample_check "$@" \
    >"$RUN/build.log" 2>&1 || die "build failed; see $RUN/build.log"
  finish_stamp "$(run_stamp "$@")"
  unlock_build
}
