// The program's signals under the runtime. First the comparison: signal
// settings and signal-driven programs behave as they do without the runtime
// (SIG_IGN and SIG_DFL take effect, the program sees its own settings, a
// fatal signal ends a program by that signal, one ignored at start stays
// ignored). Then what only the runtime does: its dispatcher's lines, the
// handlers of SIGINT and SIGFPE (every one under VEK_SIGNALS=all), and the
// unbind before a fatal signal ends the process.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alike.h"
#include "vek_process.h"

using vektest::Child;
using vektest::exit_code;
using vektest::rt_probe_path;
using vektest::unbind_trace;
using vektest::vekrun_child;
using vektest::vekrun_with_notices;

namespace {

// The signal that ended a program, or 0 when it ended otherwise.
int signal_of(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

using Signals = vektest::WithKernelAndPm;

// The cases that broke: signal(sig, SIG_DFL)/SIG_IGN that changed nothing
// (timeout, gzip and sort at the end of a pipe, nohup, SIGCHLD ignored),
// the program seeing the runtime's dispatcher as its own setting (Python's
// SIGINT handler and Ctrl-C), a default put back and raised again, and a
// SIGFPE handler calling getpid.
TEST_F(Signals, BehaveAsWithoutTheRuntime) {
    std::string py = "/usr/bin/python3";
    vektest::expect_alike({
        {"timeout ends its command", "V timeout 1 sleep 5; echo rc=$?"},
        {"gzip at the end of a pipe", "seq 1 2000000 | V gzip -c | head -c 10 | wc -c; echo ${PIPESTATUS[1]}"},
        {"sort at the end of a pipe", "seq 1 2000000 | V sort -n | head -1; echo ${PIPESTATUS[1]}"},
        {"nohup keeps SIGHUP ignored", "V nohup sh -c 'kill -HUP $$; echo survived' 2>/dev/null; echo rc=$?"},
        {"a fatal signal ends the program by it", "V sh -c 'kill -USR1 $$; echo survived'; echo rc=$?"},
        {"SIGINT ignored at start stays ignored", "trap '' INT; V sh -c 'kill -INT $$; echo survived'"},
        {"signal(SIGCHLD, SIG_IGN)", "V " + rt_probe_path() + " sigchld-ign"},
        {"the program's own signal settings", "V " + rt_probe_path() + " view"},
        {"default put back and raised again", "V " + rt_probe_path() + " reraise; echo rc=$?"},
        {"SIGFPE by kill, handler calls getpid", "V " + rt_probe_path() + " fpe-storm"},
        {"Python's SIGINT handler", "V " + py + " -c 'import signal; print(signal.getsignal(signal.SIGINT))'"},
        {"Python's Ctrl-C", "V " + py +
                                " -c $'import os, signal, time\\ntry:\\n os.kill(os.getpid(), signal.SIGINT); "
                                "time.sleep(5)\\nexcept KeyboardInterrupt:\\n print(\"interrupted\")\\nfinally:\\n "
                                "print(\"finally\")'; echo rc=$?"},
    });
}

TEST_F(Signals, RegisteredSigintHandlerRunsAndOtherSignalsOnlyPrint) {
    Child c = vekrun_with_notices({rt_probe_path(), "sigint"});
    ASSERT_TRUE(c.wait_for_out("ready", 5000)) << c.err();
    EXPECT_NE(c.out().find("registered 1 1"), std::string::npos) << "signal() returns SIG_DFL (0)";

    // SIGHUP has a registered handler, which is not called; SIGCHLD has none.
    c.signal(SIGHUP);
    ASSERT_TRUE(c.wait_for_out("User code handle of signal[1] not implemented in VeK yet.", 3000));
    c.signal(SIGCHLD);
    ASSERT_TRUE(c.wait_for_out("Signal [17] caught by VeK", 3000));
    EXPECT_TRUE(c.running());

    c.signal(SIGINT);
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code(*status), 0);
    std::string out = c.out();
    EXPECT_EQ(out.find("HUP HANDLER CALLED"), std::string::npos);
    // The handler's lines in order, and the program resumed after them.
    std::vector<std::string> in_order = {"Signal [2] caught by VeK",
                                         "User code installed handler found for signal [2]. Executing...",
                                         "This is Vek handler for SIGINT.",
                                         "handler ran 2",
                                         "User hanlder for SIGINT executed. Resuming operations...",
                                         "resumed"};
    size_t at = 0;
    for (const auto &text : in_order) {
        size_t found = out.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << out;
        at = found;
    }
    EXPECT_TRUE(kernel.proc().wait_for_err(unbind_trace(c.pid()), 1000));
}

TEST_F(Signals, UnregisteredSigintUnbindsAndEndsBySigint) {
    Child c = vekrun_with_notices({rt_probe_path(), "sleep"});
    ASSERT_TRUE(c.wait_for_out("ready", 5000)) << c.err();
    c.signal(SIGINT);
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT);
    std::string out = c.out();
    EXPECT_NE(out.find("This is Vek default signal handler."), std::string::npos);
    EXPECT_NE(out.find("VeK's default action for signal [2] is dying... bye."), std::string::npos);
    EXPECT_EQ(out.find("slept"), std::string::npos);
    EXPECT_TRUE(kernel.proc().wait_for_err(unbind_trace(c.pid()), 1000));
}

// signal(SIG_IGN) ignores the signal for real (Linux drops it: the
// dispatcher never sees it); signal(SIG_DFL) gives it back to the runtime's
// default action. SIGINT goes first: had it not been ignored, it would have
// ended the process before SIGQUIT came.
TEST_F(Signals, IgnoredSigintIsIgnoredAndSigDflRestoresTheDefault) {
    Child c = vekrun_with_notices({rt_probe_path(), "ignint"});
    ASSERT_TRUE(c.wait_for_out("ready", 5000)) << c.err();
    c.signal(SIGINT);
    c.signal(SIGQUIT);
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGQUIT);
    EXPECT_NE(c.out().find("VeK's default action for signal [3] is dying... bye."), std::string::npos);
    EXPECT_EQ(c.out().find("handler ran"), std::string::npos);
    EXPECT_EQ(c.out().find("Signal [2] caught by VeK"), std::string::npos);
}

// Every signal whose Linux default ends a process ends it under the runtime
// too, after the runtime's lines and its unbind, and by that same signal, so
// that `vekrun prog || ...` sees the failure (a shell shows 128 + n). They
// used to end it with status 0, or (SIGHUP, SIGUSR1) not at all.
TEST_F(Signals, AFatalSignalEndsTheProgramByThatSignal) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM, SIGRTMIN + 3}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        Child c = vekrun_child({rt_probe_path(), "sleep"});
        ASSERT_TRUE(c.wait_for_out("ready", 5000)) << c.err();
        c.signal(sig);
        auto status = c.wait(5000);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(signal_of(*status), sig) << "status " << *status;
        std::string dying = "VeK's default action for signal [" + std::to_string(sig) + "] is dying... bye.";
        EXPECT_NE(c.err().find(dying), std::string::npos) << c.err();  // under vekrun: standard error
        EXPECT_TRUE(kernel.proc().wait_for_err(unbind_trace(c.pid()), 3000));
    }
}

// A fault whose handler returns comes straight back: it used to repeat for
// ever; now the process ends by it.
TEST_F(Signals, ARepeatingFaultEndsTheProgramByItsSignal) {
    Child c = vekrun_child({rt_probe_path(), "bus"});
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value()) << "the fault repeats";
    EXPECT_EQ(signal_of(*status), SIGBUS);
    EXPECT_TRUE(kernel.proc().wait_for_err(unbind_trace(c.pid()), 3000));
}

// A job started with SIGINT ignored (in the background) keeps ignoring it;
// SIGTERM still ends it.
TEST_F(Signals, ASignalIgnoredAtStartStaysIgnored) {
    Child c = Child::spawn({"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$1\" sleep", vektest::bin_path("vekrun"), rt_probe_path()});
    ASSERT_TRUE(c.wait_for_out("ready", 5000)) << c.err();
    c.signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(c.running());
    c.signal(SIGTERM);
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(signal_of(*status), SIGTERM);
}

// A handler registered for a signal other than SIGINT and SIGFPE is called
// under VEK_SIGNALS=all (vekrun --all-signals) only; by default the runtime
// says it is not implemented and goes on.
TEST_F(Signals, AllSignalsCallsEveryRegisteredHandler) {
    struct Case {
        std::vector<std::string> args, env;
        const char *expected;
    } cases[] = {
        {{"-q", rt_probe_path(), "term-handler"}, {}, "handler not called\n"},
        {{"-q", "--all-signals", rt_probe_path(), "term-handler"}, {}, "handler called\n"},
        {{"-q", rt_probe_path(), "term-handler"}, {"VEK_SIGNALS=all"}, "handler called\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.args[1]);
        Child c = vekrun_child(k.args, k.env);
        auto status = c.wait(5000);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(vektest::exit_code(*status), 0);
        EXPECT_EQ(c.out(), k.expected);
    }
}

// getpid is async-signal-safe: under a storm of signals whose handler calls
// it, no call fails, none waits for ever and the pid never changes. A MINIX
// call used to be interrupted by another (ENOTREADY, then EBADSEQ for good).
TEST_F(Signals, GetpidInASignalHandlerUnderAStorm) {
    Child c = vekrun_child({"-q", rt_probe_path(), "storm"});
    auto status = c.wait(20000);
    ASSERT_TRUE(status.has_value()) << "a call waits for ever";
    EXPECT_EQ(vektest::exit_code(*status), 0);
    std::string out = c.out();
    int calls = 0, failures = -1, changed = -1, handled = 0, handler_failures = -1;
    ASSERT_EQ(sscanf(out.c_str(), "calls=%d failures=%d changed=%d handled=%d handler_failures=%d", &calls,
                     &failures, &changed, &handled, &handler_failures),
              5)
        << out;
    EXPECT_GT(calls, 0);
    EXPECT_GT(handled, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(handler_failures, 0);
}

}  // namespace
