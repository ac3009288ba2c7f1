// Everyday programs behave under `vekrun -q` exactly as without it: each
// command line of the table runs twice, once as it stands and once with its
// programs started through vekrun -q, and both runs must end alike and print
// the same (no pid is printed). Each line is bounded in time: a program that
// spins or hangs under the runtime fails its case instead of the suite.
// Under a plain `vekrun` (no option) their standard output is theirs alone
// as well: the runtime's notices used to land in it, so that what a script
// captured ($(…), a pipe) was wrong, and a wrapper that parses its commands'
// output could loop for ever.
//
// The cases are those that broke: the program seeing the runtime's
// dispatcher as its own setting (Python's forkserver), MINIX pids that
// reached nobody or the wrong process (kill $$, job control), the trace on
// standard error, and getpid without a process manager. The signals' cases
// are in signals_test.cpp.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alike.h"
#include "vek_process.h"

using vektest::Child;

namespace {

using vektest::expect_alike;

const char kPython[] = "/usr/bin/python3";

using RealPrograms = vektest::WithKernelAndPm;

TEST_F(RealPrograms, BehaveAsWithoutTheRuntime) {
    std::string py = kPython;
    expect_alike({
        {"kill $$ with a trap", "V bash -c 'trap \"echo trapped\" TERM; kill -TERM $$; echo after'; echo rc=$?"},
        {"kill $$ without a trap", "V bash -c 'kill -TERM $$; echo after'; echo rc=$?"},
        {"kill $$ from a subshell", "V bash -c 'trap \"echo trapped\" TERM; (kill -TERM $$); echo after'"},
        {"job control in a script", "V bash -c 'set -m; sleep 0.1 & wait; echo done' 2>&1; echo rc=$?"},
        {"no trace on standard error", "V bash -c 'echo $$ >/dev/null; ls /usr | wc -l' 2>&1"},
        {"Python's forkserver", "V " + py +
                                    " -c $'import multiprocessing as mp\\nif __name__ == \"__main__\":\\n "
                                    "mp.set_start_method(\"forkserver\")\\n with mp.Pool(2) as p: print(p.map(abs, "
                                    "[-1, -2, -3]))' 2>&1; echo rc=$?"},
    });
}

// vekrun with no option leaves the program's standard output its own: the
// runtime's notices go to standard error. `x=$(vekrun bash -c 'x=$(/bin/echo
// hi); echo "[$x]"')` used to give "[vekmnx:container_thread:...", `vekrun ls
// -d /etc` 67 lines for one, and a version manager's shim (a shell script that
// runs a command and uses its output) never found what it looked for.
TEST_F(RealPrograms, StandardOutputIsTheProgramsUnderAPlainVekrun) {
    std::string py = kPython;
    const std::string shim =
        "for i in 1 2 3; do v=$(V " + py + " -c 'print(3.11)'); [ \"$v\" = 3.11 ] && break; done; echo \"[$v] $i\"";
    expect_alike(
        {
            {"the issue's capture", "x=$(V bash -c 'x=$(/bin/echo hi); echo \"[$x]\"'); echo \"$x\""},
            {"one line for one folder", "V ls -d /etc"},
            {"a line count through a pipe", "V ls -d /etc /usr | V wc -l"},
            {"a command's output parsed by a wrapper", shim},
            {"Python prints what it computes", "V " + py + " -c 'print(6 * 7)'"},
            {"a fork in a captured subshell", "V bash -c 'echo $(echo a; /bin/echo b) c'"},
        },
        vektest::bin_path("vekrun"));
}

// Without a process manager getpid still answers a pid of the process's own:
// $$ was -1, and `kill -TERM $$` signalled every process there was.
TEST(RealProgramsWithoutPm, GetpidAnswersAPidOfItsOwn) {
    vektest::Kernel kernel;
    ASSERT_TRUE(kernel.start());
    expect_alike({
        {"$$ names the shell", "V bash -c '[ $$ -gt 0 ] && kill -0 $$ && echo alive'; echo rc=$?"},
        {"kill $$ reaches the shell alone", "V bash -c 'trap \"echo trapped\" TERM; kill -TERM $$; echo after'"},
    });
    EXPECT_TRUE(kernel.proc().running()) << "the kernel was signalled";
}

}  // namespace
