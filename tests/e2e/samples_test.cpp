// The sample programs run as MINIX processes (through vekrun) against the
// real kernel and vekpm: their own lines, the runtime's lines around them and
// their exit status.
#include <signal.h>
#include <sys/times.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sample_texts.h"
#include "vek_process.h"

namespace {

using vektest::Child;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The integer captured by the first group of re in the first matching line.
std::optional<long> number_after(const std::string &text, const std::string &re) {
    std::smatch m;
    for (const auto &line : lines_of(text))
        if (std::regex_search(line, m, std::regex(re))) return std::stol(m[1]);
    return std::nullopt;
}

bool poll_until(const std::function<bool()> &done, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Fails unless the needles occur in text in this order (each after the one
// before it); shows the output on failure.
::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &needles) {
    size_t at = 0;
    for (const auto &n : needles) {
        size_t found = text.find(n, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure()
                   << "\"" << n << "\" missing (or out of order) in:\n" << text.substr(0, 6000);
        at = found + n.size();
    }
    return ::testing::AssertionSuccess();
}

// The sample's texts of tools/demo/sample_texts.txt occur in its output in
// order, and none that it must not print (the demo checks the same file,
// through the same reader).
::testing::AssertionResult prints_its_texts(const std::string &out, const std::string &sample) {
    auto faults = vekdemo::sample_text_faults(std::string(VEK_SOURCE_DIR) + "/tools/demo/sample_texts.txt",
                                              sample, out);
    if (faults.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    for (const auto &fault : faults) failure << fault << "\n";
    return failure << "in:\n" << out.substr(0, 6000);
}

class Samples : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kernel_.start());
        ASSERT_TRUE(pm_.start());
    }

    // Starts a sample as a MINIX process: the runtime preloaded by vekrun,
    // its notices asked for on standard output (vekrun's default is standard
    // error), where the samples' texts expect them beside the program's.
    // The runtime writes its lines straight to the descriptor and leaves the
    // program's stdout buffering alone, so the two interleave line by line
    // (as on a terminal) only when the program's stdout is line-buffered:
    // coreutils' stdbuf library sets that (as `stdbuf -oL` would), behind a
    // sanitizer's runtime when the tests run under one.
    static Child run(const std::string &name) {
        std::string preload = sanitizer_runtime();
        preload += (preload.empty() ? "" : ":") + std::string("/usr/libexec/coreutils/libstdbuf.so");
        return Child::spawn({vektest::bin_path("vekrun"), "--notices=stdout", vektest::bin_path(name)},
                            {"LD_PRELOAD=" + preload, "_STDBUF_O=L"});
    }

    // The sanitizer runtime this test program runs with ("" when none).
    static std::string sanitizer_runtime() {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            size_t at = line.find('/');
            if (at == std::string::npos) continue;
            std::string path = line.substr(at);
            std::string base = path.substr(path.rfind('/') + 1);
            if (base.rfind("libasan.so", 0) == 0 || base.rfind("libtsan.so", 0) == 0) return path;
        }
        return "";
    }

    // Waits for the sample's end; its exit code, or 128 + the signal that
    // ended it (as a shell shows it), or -1 (with a failure) when it did not end.
    static int finish(Child &c, int timeout_ms) {
        auto status = c.wait(timeout_ms);
        EXPECT_TRUE(status.has_value()) << "sample did not end; output:\n" << c.out().substr(0, 4000);
        if (!status) return -1;
        return WIFSIGNALED(*status) ? 128 + WTERMSIG(*status) : vektest::exit_code(*status);
    }

    // The sample's Linux pid as the runtime traced it at start-up.
    static long linux_pid(const Child &c) {
        return number_after(c.err(), R"(p_pid (\d+))").value_or(c.pid());
    }

    // The kernel saw the process's UNBIND (so the runtime's shutdown ran).
    bool kernel_saw_unbind(long lpid) {
        return kernel_.proc().wait_for_err("code=FF02 spid=" + std::to_string(lpid), 3000);
    }

    vektest::Kernel kernel_;
    vektest::Pm pm_;
};

// The runtime's start-up routes signals 1..65 through its dispatcher; the host
// refuses exactly 9, 19, the two the threads library keeps (32, 33) and 65.
TEST_F(Samples, StartupPrintsSixtyFiveHandlerLinesErrorExactlyForRefusedSignals) {
    Child c = run("test");
    ASSERT_EQ(finish(c, 10000), 0);
    std::regex set_line(R"(Set VeK signal handler\[(\d+)\]: <(OK|Error)>$)");
    std::vector<int> numbers;
    std::set<int> errors;
    for (const auto &line : lines_of(c.out())) {
        std::smatch m;
        if (!std::regex_search(line, m, set_line)) continue;
        numbers.push_back(std::stoi(m[1]));
        if (m[2] == "Error") errors.insert(numbers.back());
    }
    std::vector<int> expected;
    for (int sig = 1; sig <= 65; ++sig) expected.push_back(sig);
    EXPECT_EQ(numbers, expected) << c.out().substr(0, 6000);
    EXPECT_EQ(errors, (std::set<int>{9, 19, 32, 33, 65}));
}

// test: getpid is answered by the process manager, so the printed pid is the
// MINIX pid and not the Linux one; a second process gets another MINIX pid.
TEST_F(Samples, TestPrintsMinixPidNotLinuxPid) {
    Child a = run("test");
    Child b = run("test");
    ASSERT_EQ(finish(a, 10000), 0);
    ASSERT_EQ(finish(b, 10000), 0);
    std::vector<long> minix;
    for (Child *c : {&a, &b}) {
        auto pid = number_after(c->out(), R"(^TEST: getpid returns = (-?\d+)$)");
        ASSERT_TRUE(pid.has_value()) << c->out().substr(0, 4000);
        EXPECT_GE(*pid, 0) << "getpid failed";
        EXPECT_NE(*pid, linux_pid(*c)) << "the Linux pid was printed";
        minix.push_back(*pid);
    }
    EXPECT_NE(minix[0], minix[1]) << "two processes were given the same MINIX pid";
}

// vektest_times: times has no wrapper, so the count is the host's own ticks,
// taken between the test's readings before and after the run.
TEST_F(Samples, VektestTimesPrintsHostTickCount) {
    tms t;
    long before = int(times(&t));
    Child c = run("vektest_times");
    ASSERT_EQ(finish(c, 10000), 0);
    long after = int(times(&t));
    auto ticks = number_after(c.out(), R"(^VEKTEST: Time is: (-?\d+)$)");
    ASSERT_TRUE(ticks.has_value()) << c.out().substr(0, 4000);
    EXPECT_GE(*ticks, before);
    EXPECT_LE(*ticks, after);
}

// vektest_divzero: no handler for SIGFPE, so the runtime's default action
// prints its lines, unbinds the process and ends it by SIGFPE, before the
// program's last line.
TEST_F(Samples, VektestDivzeroDiesThroughRuntimeBySigfpe) {
    Child c = run("vektest_divzero");
    ASSERT_EQ(finish(c, 15000), 128 + SIGFPE);
    const std::string out = c.out();
    auto pid = number_after(out, R"(^VEKTEST: My pid is (-?\d+)$)");
    ASSERT_TRUE(pid.has_value()) << out.substr(0, 4000);
    EXPECT_GE(*pid, 0);
    EXPECT_NE(*pid, linux_pid(c));
    EXPECT_TRUE(prints_its_texts(out, "vektest_divzero"));
    EXPECT_TRUE(kernel_saw_unbind(linux_pid(c)));
}

// fpe_demo: the registered handler runs, returns, and the division traps
// again, round after round, until a SIGINT (no handler registered for it)
// takes the fatal default path: it ends by SIGINT and never prints "Do we reach here??".
TEST_F(Samples, FpeDemoLoopsThroughHandlerUntilSigintEndsIt) {
    Child c = run("fpe_demo");
    const std::string handler_line = "U cannot divide by zero on MINIX ;)\n";
    ASSERT_TRUE(poll_until([&] { return count_of(c.out(), "\n" + handler_line) >= 3; }, 10000))
        << "fewer than three handler rounds:\n" << c.out().substr(0, 6000);
    EXPECT_TRUE(c.running()) << "fpe_demo ended by itself";
    c.signal(SIGINT);
    ASSERT_EQ(finish(c, 10000), 128 + SIGINT);
    const std::string out = c.out();
    EXPECT_TRUE(prints_its_texts(out, "fpe_demo"));
    // One whole round, twice over: the handler is framed by the runtime's lines.
    const std::vector<std::string> round = {
        "Signal [8] caught by VeK\n", "User code installed handler found for signal [8]. Executing...\n",
        "This is Vek handler for SIGFPE.\n", handler_line,
        "User hanlder for SIGFPE executed. Resuming operations...\n"};
    std::vector<std::string> two_rounds = round;
    two_rounds.insert(two_rounds.end(), round.begin(), round.end());
    EXPECT_TRUE(in_order(out, two_rounds));
}

// sigint_demo: a SIGINT runs the program's handler through handle_SIGINT,
// pause returns, and the program ends normally and unbinds.
TEST_F(Samples, SigintDemoRunsHandlerAndEndsNormally) {
    Child c = run("sigint_demo");
    ASSERT_TRUE(c.wait_for_out("MINIX: Waiting for signal..\n", 10000)) << c.out().substr(0, 4000);
    // The line is printed just before pause: give the program time to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.signal(SIGINT);
    ASSERT_EQ(finish(c, 10000), 0);
    const std::string out = c.out();
    EXPECT_TRUE(prints_its_texts(out, "sigint_demo"));
    EXPECT_TRUE(kernel_saw_unbind(linux_pid(c)));
}

}  // namespace
