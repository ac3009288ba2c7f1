# Set-up shared by ./vek and the demo runner: packages, configure, build.
# Sourced; expects ROOT, BUILD and JOBS.

# need_packages [test]: the Debian packages a build needs, plus with "test"
# those the suite uses (tshark, libpcap-dev, man page tools, clang for the
# fuzz test, cpp-httplib for vekweb, chromium and curl for its browser test). Installed with apt-get when run as root; otherwise the missing
# build packages stop the run and the missing test packages are named (their
# tests are then reported as skipped).
need_packages() {
  local missing=() extra=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v g++ >/dev/null || missing+=(g++)
  command -v make >/dev/null || missing+=(make)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
  if [ "${1:-}" = test ]; then
    command -v pkg-config >/dev/null || extra+=(pkg-config)
    [ -f /usr/include/pcap/pcap.h ] || extra+=(libpcap-dev)
    command -v tshark >/dev/null || extra+=(tshark)
    command -v groff >/dev/null || extra+=(groff)
    command -v man >/dev/null || extra+=(man-db)
    command -v ss >/dev/null || extra+=(iproute2)
    [ -x /usr/bin/python3 ] || extra+=(python3)
    command -v clang++ >/dev/null || extra+=(clang libclang-rt-14-dev)
    [ -f /usr/include/httplib.h ] || extra+=(libcpp-httplib-dev)
    command -v chromium >/dev/null || extra+=(chromium)
    command -v curl >/dev/null || extra+=(curl)
  fi
  local all=("${missing[@]}" "${extra[@]}")
  [ ${#all[@]} -gt 0 ] || return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "vek: installing ${all[*]}"
    apt_install "${all[@]}" || die "could not install ${all[*]}"
  elif [ ${#missing[@]} -gt 0 ]; then
    die "missing packages: ${missing[*]} (sudo apt-get install -y ${missing[*]})"
  else
    echo "vek: not installed: ${extra[*]}; the tests that need them are skipped (sudo apt-get install -y ${extra[*]})"
  fi
}

# apt_install PACKAGE...: non-interactive (tshark asks about capture rights
# otherwise); refreshes the package lists once if they are stale.
apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq "$@" >/dev/null 2>&1 && return 0
  apt-get update -qq >/dev/null && apt-get install -y -qq "$@" >/dev/null
}

# configure BUILD_DIR [cmake args...]: quiet, but CMake's warnings (a part
# not built, say) are shown.
configure() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
}

# ensure_built: brings up to date what running the system needs (the kernel,
# vekpm, vekrun, the runtime, the samples, the log capper); build output in
# RUN/build.log. './vek build' builds the rest (tests, tools).
ensure_built() {
  mkdir -p "$RUN"
  [ -x "$BUILD/bin/vekkernel" ] || echo "vek: building (first run)"
  need_packages
  [ -f "$BUILD/CMakeCache.txt" ] || configure "$BUILD" 2>"$RUN/build.log" \
    || die "configure failed; see $RUN/build.log"
  cmake --build "$BUILD" -j "$JOBS" --target vekkernel vekpm vekrun veklib samples veklogcap vekps vekdeadlock \
    >"$RUN/build.log" 2>&1 || die "build failed; see $RUN/build.log"
}
