#!/usr/bin/env bash
# The commands that run a built program (ps, call, serve, web) build only
# when a source changed: right after a build they run the program without
# configuring or building anything (the build tool is not run at all), and
# once a source is newer than the last build they say "building…" and
# build again. Prose (*.md) is no source. Run on a small tree of its own:
# the real ./vek script and its helpers, with a CMake project whose targets
# make stand-in programs, and a cmake on PATH that records every call.
#
# usage: vek_build_check_test.sh
set -u
src_root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-build-check-test.XXXXXX")
root=$work/tree
failures=0
trap 'if [ "$failures" = 0 ]; then rm -rf "$work"; else echo "files kept in $work"; fi' EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
show() { echo "--- $1"; cat "$1"; echo "---"; }

mkdir -p "$root/tools" "$root/include" "$root/src" "$work/path"
cp "$src_root/vek" "$root/"
cp -r "$src_root/tools/vekctl" "$root/tools/"
cp -r "$src_root/include/vek" "$root/include/"
cp -r "$src_root/cmake" "$root/"
echo 'int main(void) { return 0; }' >"$root/src/main.c"
echo '# the tree' >"$root/README.md"
# A stand-in program: prints its name and arguments (and no protocol facts).
cat >"$root/src/make_program.sh" <<'PROGRAM'
#!/bin/sh
mkdir -p "$(dirname "$1")"
printf '#!/bin/sh\n[ "$1" = --print-config ] && exit 1\necho "$(basename "$0") ran: $*"\n' >"$1"
chmod +x "$1"
PROGRAM
cat >"$root/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.16)
project(stand_in NONE)
include(cmake/VekWire.cmake)
foreach(t vekkernel vekpm vekrun veklib samples veklogcap sample_check vekps vekcall vekweb)
  add_custom_target(${t} COMMAND sh ${CMAKE_SOURCE_DIR}/src/make_program.sh ${CMAKE_BINARY_DIR}/bin/${t})
endforeach()
PROJECT
real_cmake=$(command -v cmake)
printf '#!/bin/sh\necho "$*" >>"%s"\nexec "%s" "$@"\n' "$work/cmake.calls" "$real_cmake" >"$work/path/cmake"
chmod +x "$work/path/cmake"
export PATH=$work/path:$PATH VEK_JOBS=2
unset VEK_BUILD_DIR VEK_RUN_DIR

# run NAME ARGS...: ./vek ARGS in the tree, output in work/NAME.{out,err};
# CALLS: how many times it ran cmake.
run() {
    local name=$1; shift
    : >"$work/cmake.calls"
    "$root/vek" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null
    RC=$?
    CALLS=$(grep -c . "$work/cmake.calls")
}

# builds NAME WHAT PROGRAM ARGS...: the command builds, says so, and runs PROGRAM.
builds() {
    local name=$1 what=$2 program=$3; shift 3
    run "$name" "$@"
    [ "$RC" = 0 ] || { show "$work/$name.err"; fail "$what: status $RC"; }
    [ "$CALLS" -gt 0 ] || fail "$what: did not build"
    grep -q "^vek: building… " "$work/$name.err" || { show "$work/$name.err"; fail "$what: does not say it builds"; }
    grep -q "^$program ran" "$work/$name.out" || { show "$work/$name.out"; fail "$what: $program did not run"; }
}

# runs_at_once NAME WHAT PROGRAM ARGS...: the command runs PROGRAM, building nothing.
runs_at_once() {
    local name=$1 what=$2 program=$3; shift 3
    run "$name" "$@"
    [ "$RC" = 0 ] || { show "$work/$name.err"; fail "$what: status $RC"; }
    [ "$CALLS" = 0 ] || { show "$work/cmake.calls"; fail "$what: ran cmake $CALLS times with nothing changed"; }
    [ ! -s "$work/$name.err" ] || { show "$work/$name.err"; fail "$what: said something"; }
    grep -q "^$program ran" "$work/$name.out" || { show "$work/$name.out"; fail "$what: $program did not run"; }
}

echo "== each command builds what it runs once, then runs it at once"
for cmd in "ps vekps" "call vekcall call pm 1" "web vekweb"; do
    read -r command program args <<<"$cmd"
    # shellcheck disable=SC2086
    builds "$command" "first ./vek $command" "$program" "$command" $args
    # shellcheck disable=SC2086
    runs_at_once "$command" "./vek $command after a build" "$program" "$command" $args
done
# (serve runs the program that call built)
runs_at_once serve "./vek serve after ./vek call" vekcall serve x

echo "== a changed source builds again; prose does not"
touch "$root/README.md"
runs_at_once ps "./vek ps after README.md changed" vekps ps
# A folder made at the top (a second build folder, the run folder) changes
# the tree's own time stamp, and no source.
mkdir "$root/build-asan"
runs_at_once ps "./vek ps after a folder was made at the top" vekps ps
touch "$root/src/main.c"
builds ps "./vek ps after a source changed" vekps ps
runs_at_once ps "./vek ps after that build" vekps ps
touch "$root/CMakeLists.txt"
builds ps "./vek ps after CMakeLists.txt changed" vekps ps

echo "== ./vek build serves every command after it"
touch "$root/src/main.c"
run build build
[ "$RC" = 0 ] || { show "$work/build.err"; fail "./vek build: status $RC"; }
runs_at_once call "./vek call after ./vek build" vekcall call pm 1
runs_at_once web "./vek web after ./vek build" vekweb web

echo "== a program that went missing is built again"
rm "$root/build/bin/vekps"
builds ps "./vek ps without its program" vekps ps

[ "$failures" = 0 ] && echo "vek build check tests passed"
[ "$failures" = 0 ]
