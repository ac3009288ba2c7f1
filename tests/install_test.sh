#!/usr/bin/env bash
# Installs vek into a temporary prefix and uses it the way a newcomer would:
# builds examples/echo_server against the installed CMake package and,
# separately, with pkg-config; runs server and clients against the installed
# vekkernel; runs a program through the installed vekrun; renders the man
# pages. Nothing may come from the build tree at run time, and no variable
# (LD_LIBRARY_PATH, VEK_LIB) may be needed.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR
# Starts a kernel on the fixed ports: run it in a network namespace of its
# own when another kernel may be running.
set -u

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-install-test.XXXXXX")
prefix=$work/prefix
pids=()
failures=0

cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    if [ "$failures" -eq 0 ] && [ -z "${VEK_KEEP_INSTALL_TEST:-}" ]; then
        rm -rf "$work"
    else
        echo "files kept in $work"
    fi
}
trap cleanup EXIT

step() { echo "== $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Ends the test at once: later steps need what failed here.
die() { fail "$*"; exit 1; }
# Shows the last lines of a log after a failure.
show() { echo "--- $1 (last lines)"; tail -n "${2:-15}" "$1" 2>/dev/null; echo "---"; }

# Polls FILE until it contains TEXT, for at most SECONDS.
wait_for() {
    local file=$1 text=$2 tenths=$(($3 * 10))
    while [ "$tenths" -gt 0 ]; do
        grep -q -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
        tenths=$((tenths - 1))
    done
    return 1
}

# Waits for PID to end within SECONDS; its exit status, or 124 on timeout.
wait_pid() {
    local pid=$1 tenths=$(($2 * 10))
    while kill -0 "$pid" 2>/dev/null && [ "$tenths" -gt 0 ]; do
        sleep 0.1
        tenths=$((tenths - 1))
    done
    kill -0 "$pid" 2>/dev/null && return 124
    wait "$pid"
}

# The environment of a newcomer's shell: nothing that points at libraries.
# A command, not a function, so that "$!" of a background job is the pid of
# the program itself (env execs it).
clean_env=(env -u LD_LIBRARY_PATH -u LD_PRELOAD -u VEK_LIB)

for tool in pkg-config readelf ldd make man groff ss; do
    command -v "$tool" >/dev/null || die "$tool is not installed (needed by this test)"
done

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { show "$work/install.log"; die "cmake --install failed (is every target built?)"; }

step "installed files"
for f in bin/vekkernel bin/vekpm bin/vekrun bin/vekps share/man/man1/vekps.1 include/minix/ipc.h include/vek/vekminix.h \
         include/vek/kcall.h include/vek/vekipc.h include/vek/veklib.h \
         lib/pkgconfig/vek.pc lib/cmake/vek/vekConfig.cmake lib/cmake/vek/vekConfigVersion.cmake \
         share/man/man1/vekkernel.1 share/man/man1/vekrun.1 share/man/man1/vekpm.1 \
         share/man/man3/mnx_open.3 share/man/man3/mnx_sendrec.3 share/man/man3/ipc_open.3 \
         share/vek/wireshark/vek.lua share/doc/vek/api.md; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
done
for tool in vektrace vekweb vekexplore; do
    if [ -e "$prefix/bin/$tool" ]; then
        [ -e "$prefix/share/man/man1/$tool.1" ] || fail "$tool is installed without its man page"
    fi
done
for lib in vekipc kcall veklib cshim; do
    real=$prefix/lib/lib$lib.so.1.0.0
    [ -f "$real" ] || { fail "lib/lib$lib.so.1.0.0 is not installed"; continue; }
    soname=$(readelf -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "lib$lib.so.1" ] || fail "lib$lib: SONAME is '$soname', not lib$lib.so.1"
    [ "$(readlink "$prefix/lib/lib$lib.so")" = "lib$lib.so.1" ] || fail "lib$lib.so is not a link to lib$lib.so.1"
done
# Where the dynamic loader finds libkcall for a program ("not found" too).
libkcall_of() {
    local where
    where=$("${clean_env[@]}" ldd "$1" | sed -n 's/.*libkcall.so.1 => \(.*\) (0x.*/\1/p; s/.*libkcall.so.1 => not found.*/not found/p')
    case $where in
        /*) readlink -f "$where" ;;
        *) echo "$where" ;;
    esac
}

# The installed programs must use the installed libraries, found by RPATH.
for prog in vekkernel vekpm; do
    where=$(libkcall_of "$prefix/bin/$prog")
    case $where in
        "$prefix"/lib/*) ;;
        *) fail "installed $prog loads libkcall from '$where', not from $prefix/lib" ;;
    esac
done

step "pkg-config"
pc_out=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs vek 2>&1)
pc_out=${pc_out%"${pc_out##*[![:space:]]}"} # pkgconf ends the line with a blank
[ "$pc_out" = "-I$prefix/include -L$prefix/lib -Wl,-rpath,$prefix/lib -lkcall -lvekipc" ] ||
    fail "pkg-config --cflags --libs vek gave '$pc_out'"

step "a program built with a plain cc line runs"
# The README's line, nothing added: the run path comes from pkg-config.
cat >"$work/myprog.c" <<'PROG'
#include <stdio.h>
#include <vek/kcall.h>
int main(void) { printf("linked %p\n", (void *)&mnx_sendrec); return 0; }
PROG
"${clean_env[@]}" PKG_CONFIG_PATH="$prefix/lib/pkgconfig" sh -c \
    'cc "$1" -o "$2" $(pkg-config --cflags --libs vek)' sh "$work/myprog.c" "$work/myprog" \
    >"$work/myprog.log" 2>&1 || { show "$work/myprog.log"; fail "cc myprog.c \$(pkg-config --cflags --libs vek) failed"; }
if [ -x "$work/myprog" ]; then
    "${clean_env[@]}" "$work/myprog" >"$work/myprog.out" 2>&1 ||
        { show "$work/myprog.out"; fail "the program built with the plain cc line does not run"; }
    where=$(libkcall_of "$work/myprog")
    case $where in
        "$prefix"/lib/*) ;;
        *) fail "the plain cc program loads libkcall from '$where', not from $prefix/lib" ;;
    esac
fi

step "example built with the CMake package"
ex_cmake=$work/echo-cmake
"${clean_env[@]}" cmake -S "$src/examples/echo_server" -B "$ex_cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/echo-cmake.log" 2>&1 &&
    "${clean_env[@]}" cmake --build "$ex_cmake" >>"$work/echo-cmake.log" 2>&1 ||
    { show "$work/echo-cmake.log" 25; die "the example does not build with find_package(vek)"; }
vek_dir=$(sed -n 's/^vek_DIR:PATH=//p' "$ex_cmake/CMakeCache.txt")
[ "$vek_dir" = "$prefix/lib/cmake/vek" ] || fail "find_package(vek) found '$vek_dir', not the installed package"

step "example built with pkg-config and its Makefile"
ex_pc=$work/echo-pkgconfig
cp -r "$src/examples/echo_server" "$ex_pc"
rm -rf "$ex_pc/build"
"${clean_env[@]}" make -C "$ex_pc" PKG_CONFIG_PATH="$prefix/lib/pkgconfig" >"$work/echo-pc.log" 2>&1 ||
    { show "$work/echo-pc.log" 25; die "the example does not build with pkg-config"; }
for bin in "$ex_cmake/echo_server" "$ex_cmake/echo_client" "$ex_pc/echo_server" "$ex_pc/echo_client"; do
    where=$(libkcall_of "$bin")
    case $where in
        "$prefix"/lib/*) ;;
        *) fail "$bin loads libkcall from '$where', not from $prefix/lib" ;;
    esac
done

step "start the installed vekkernel"
if [ -n "$(ss -H -u -a -n '( sport = :8000 or sport = :8001 )' 2>/dev/null)" ]; then
    ss -u -a -n '( sport = :8000 or sport = :8001 )'
    die "UDP port 8000 or 8001 is taken (another vekkernel?): stop it, or run this test in its own network namespace: unshare -n sh -c 'ip link set lo up && ctest -R install'"
fi
"${clean_env[@]}" "$prefix/bin/vekkernel" >"$work/kernel.out" 2>"$work/kernel.err" &
kernel=$!
pids+=("$kernel")
wait_for "$work/kernel.out" "VEKKERNEL IPC server initialized" 5 &&
    wait_for "$work/kernel.err" "p_name=clock" 5 ||
    { show "$work/kernel.err"; die "the installed vekkernel did not start"; }
# The process manager answers getpid, which programs under vekrun (a shell
# among them) call; without it such a call waits for ever.
"${clean_env[@]}" "$prefix/bin/vekpm" >"$work/pm.out" 2>"$work/pm.err" &
pids+=("$!")
wait_for "$work/pm.err" ":mnx_receive:" 5 ||
    { show "$work/pm.err"; die "the installed vekpm did not bind"; }

step "echo server and clients against the kernel"
"${clean_env[@]}" "$ex_cmake/echo_server" 6 >"$work/server.out" 2>"$work/server.err" &
server=$!
pids+=("$server")
wait_for "$work/server.out" "echo_server: endpoint" 5 ||
    { show "$work/server.err"; die "echo_server did not bind"; }
endpoint=$(sed -n 's/^echo_server: endpoint \(-\{0,1\}[0-9]*\)$/\1/p' "$work/server.out")
echo "server endpoint: $endpoint"
[ -n "$endpoint" ] || die "echo_server printed no endpoint"
for client in "$ex_cmake/echo_client" "$ex_pc/echo_client"; do
    out=$work/$(basename "$(dirname "$client")").client.out
    "${clean_env[@]}" timeout 20 "$client" "$endpoint" 3 >"$out" 2>"$out.err"
    rc=$?
    [ "$rc" -eq 0 ] || { show "$out"; show "$out.err"; fail "$client exited with $rc"; continue; }
    for n in 1 2 3; do
        grep -q "^echo_client: reply $n: \"ping $n\" from $endpoint, answer #[0-9]*: ok$" "$out" ||
            { show "$out"; fail "$client: reply $n missing or wrong"; }
    done
    grep -q "^echo_client: 3 of 3 replies ok$" "$out" || fail "$client did not confirm 3 replies"
done
wait_pid "$server" 10
rc=$?
[ "$rc" -eq 0 ] || { show "$work/server.out"; show "$work/server.err"; fail "echo_server ended with $rc"; }
grep -q "^echo_server: 6 answered, unbound (0)$" "$work/server.out" ||
    { show "$work/server.out"; fail "echo_server did not answer 6 requests and unbind"; }

step "installed vekrun finds the installed runtime without variables"
"${clean_env[@]}" "$prefix/bin/vekrun" /bin/true >"$work/true.out" 2>"$work/true.err" &
true_pid=$! # vekrun execs the program: the kernel sees this pid bind
pids+=("$true_pid")
wait_pid "$true_pid" 20
rc=$?
[ "$rc" -eq 0 ] || { show "$work/true.err"; fail "vekrun /bin/true exited with $rc"; }
grep -q "function before main" "$work/true.err" ||
    { show "$work/true.err"; fail "the runtime did not run in /bin/true (no 'function before main' trace)"; }
grep -q "Binding pid=$true_pid " "$work/kernel.err" ||
    fail "the kernel shows no bind of vekrun's program (pid $true_pid)"
"${clean_env[@]}" timeout 20 "$prefix/bin/vekrun" /bin/sh -c 'echo "preload=$LD_PRELOAD"' >"$work/sh.out" 2>"$work/sh.err"
preload=$(sed -n 's/^preload=//p' "$work/sh.out")
case $preload in
    "$prefix"/lib/libveklib.so*) ;;
    *) fail "vekrun preloads '$preload', not the installed $prefix/lib/libveklib.so" ;;
esac

step "man pages render without warnings"
for page in "$prefix"/share/man/man1/vek*.1 "$prefix"/share/man/man3/*.3; do
    grep -q '^\.so ' "$page" && continue # a link to the family's page, checked there
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $(basename "$page"): $warnings"
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff $(basename "$page"): $warnings"
    [ -n "$(MANWIDTH=80 man -l "$page" 2>/dev/null | grep -i '^NAME')" ] || fail "man $(basename "$page") shows no NAME section"
done

# As the README says: with PREFIX/bin on PATH, man finds the installed pages.
page=$("${clean_env[@]}" -u MANPATH PATH="$prefix/bin:$PATH" MANWIDTH=80 man mnx_sendrec 2>&1)
grep -q 'mnx_sendrec(int srcdst, message \*m_ptr, vek_proc_t \*mpp)' <<<"$page" ||
    fail "man mnx_sendrec does not show the call (with $prefix/bin on PATH): $(head -5 <<<"$page")"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "install test passed"
