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
// The cases are those that broke: signal(sig, SIG_DFL)/SIG_IGN that changed
// nothing (timeout, gzip and sort at the end of a pipe, nohup, SIGCHLD
// ignored), the program seeing the runtime's dispatcher as its own setting
// (Python's Ctrl-C and forkserver), MINIX pids that reached nobody or the
// wrong process (kill $$, job control), the trace on standard error, a
// SIGFPE handler calling getpid, and getpid without a process manager.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vek_process.h"

using vektest::Child;

namespace {

constexpr int kCaseSeconds = 30;  // a case that takes longer hangs

struct Case {
    const char *name;
    // A bash command line; every "V " in it (at its start, or after a space,
    // "|" or "(") stands for "vekrun -q " (or the launcher's other words) in
    // the run under the runtime and for nothing in the plain run.
    std::string line;
};

std::string probe() { return vektest::test_bin_path("rt_probe"); }

// The line with every "V " made the launcher and its options (launcher
// empty: the plain run).
std::string with_launcher(const std::string &line, const std::string &launcher) {
    std::string out;
    std::string vek = launcher.empty() ? "" : launcher + " ";
    for (size_t i = 0; i < line.size(); ++i) {
        bool after_word_break = i == 0 || line[i - 1] == ' ' || line[i - 1] == '|' || line[i - 1] == '(';
        bool marker = line.compare(i, 2, "V ") == 0 && after_word_break;
        if (marker) {
            out += vek;
            ++i;
        } else {
            out += line[i];
        }
    }
    return out;
}

struct Outcome {
    std::string status;  // "exit N" or "signal N"
    std::string out;
};

Outcome run(const std::string &line) {
    Child c = Child::spawn({"/usr/bin/timeout", "-s", "KILL", std::to_string(kCaseSeconds), "/bin/bash", "-c", line});
    auto status = c.wait((kCaseSeconds + 5) * 1000);
    if (!status) return {"still running", c.out()};
    std::string how = WIFSIGNALED(*status) ? "signal " + std::to_string(WTERMSIG(*status))
                                           : "exit " + std::to_string(WEXITSTATUS(*status));
    return {how, c.out()};
}

std::string quiet_launcher() { return vektest::bin_path("vekrun") + " -q"; }

// Runs every case plain and through the launcher (vekrun -q unless said);
// the plain run must not have hung either (the line itself is wrong then).
void expect_alike(const std::vector<Case> &cases, const std::string &launcher = quiet_launcher()) {
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string line = with_launcher(k.line, launcher);
        Outcome plain = run(with_launcher(k.line, ""));
        Outcome vek = run(line);
        ASSERT_NE(plain.status, "exit 137") << "the plain run hung: " << k.line;
        EXPECT_EQ(vek.status, plain.status) << line;
        EXPECT_EQ(vek.out, plain.out) << line;
    }
}

const char kPython[] = "/usr/bin/python3";

class RealPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kernel.start());
        ASSERT_TRUE(pm.start());
    }
    vektest::Kernel kernel;
    vektest::Pm pm;
};

TEST_F(RealPrograms, BehaveAsWithoutTheRuntime) {
    std::string py = kPython;
    expect_alike({
        {"timeout ends its command", "V timeout 1 sleep 5; echo rc=$?"},
        {"gzip at the end of a pipe", "seq 1 2000000 | V gzip -c | head -c 10 | wc -c; echo ${PIPESTATUS[1]}"},
        {"sort at the end of a pipe", "seq 1 2000000 | V sort -n | head -1; echo ${PIPESTATUS[1]}"},
        {"nohup keeps SIGHUP ignored", "V nohup sh -c 'kill -HUP $$; echo survived' 2>/dev/null; echo rc=$?"},
        {"kill $$ with a trap", "V bash -c 'trap \"echo trapped\" TERM; kill -TERM $$; echo after'; echo rc=$?"},
        {"kill $$ without a trap", "V bash -c 'kill -TERM $$; echo after'; echo rc=$?"},
        {"kill $$ from a subshell", "V bash -c 'trap \"echo trapped\" TERM; (kill -TERM $$); echo after'"},
        {"job control in a script", "V bash -c 'set -m; sleep 0.1 & wait; echo done' 2>&1; echo rc=$?"},
        {"no trace on standard error", "V bash -c 'echo $$ >/dev/null; ls /usr | wc -l' 2>&1"},
        {"signal(SIGCHLD, SIG_IGN)", "V " + probe() + " sigchld-ign"},
        {"the program's own signal settings", "V " + probe() + " view"},
        {"default put back and raised again", "V " + probe() + " reraise; echo rc=$?"},
        {"SIGFPE by kill, handler calls getpid", "V " + probe() + " fpe-storm"},
        {"Python's SIGINT handler", "V " + py + " -c 'import signal; print(signal.getsignal(signal.SIGINT))'"},
        {"Python's Ctrl-C", "V " + py +
                                " -c $'import os, signal, time\\ntry:\\n os.kill(os.getpid(), signal.SIGINT); "
                                "time.sleep(5)\\nexcept KeyboardInterrupt:\\n print(\"interrupted\")\\nfinally:\\n "
                                "print(\"finally\")'; echo rc=$?"},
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
