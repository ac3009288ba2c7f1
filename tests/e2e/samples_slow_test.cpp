// The two 60-second samples, run side by side as MINIX processes: each stays
// silent long enough for the kernel's liveness pass to probe it with HELLO,
// its container answers, and it still ends gracefully with status 0.
#include <sys/wait.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "vek_process.h"

namespace {

using vektest::Child;

// The integer captured by the first group of re, if any line matches.
std::optional<long> number_after(const std::string &text, const std::string &re) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex(re, std::regex::multiline))) return std::stol(m[1]);
    return std::nullopt;
}

TEST(SamplesSlow, VektestAndGetpidDemoAnswerHelloAndExitGracefully) {
    vektest::Kernel kernel;
    vektest::Pm pm;
    ASSERT_TRUE(kernel.start());
    ASSERT_TRUE(pm.start());

    struct Sample {
        const char *name;
        const char *label;
        Child proc;
    } samples[] = {{"vektest", "VEKTEST", {}}, {"getpid_demo", "GETPID_DEMO", {}}};
    for (auto &s : samples)
        s.proc = Child::spawn({vektest::bin_path("vekrun"), "--notices=stdout", vektest::bin_path(s.name)});

    long minix_pid[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        Sample &s = samples[i];
        SCOPED_TRACE(s.name);
        auto status = s.proc.wait(90000);
        ASSERT_TRUE(status.has_value()) << "did not end; output:\n" << s.proc.out().substr(0, 4000);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);

        const std::string out = s.proc.out(), err = s.proc.err();
        const std::string label = s.label;
        auto pid = number_after(out, "^" + label + R"(: My VeK pid is (-?\d+)$)");
        ASSERT_TRUE(pid.has_value()) << out.substr(0, 4000);
        auto lpid = number_after(err, R"(p_pid (\d+))").value_or(s.proc.pid());
        EXPECT_GE(*pid, 0) << "getpid failed";
        EXPECT_NE(*pid, lpid) << "the Linux pid was printed";
        minix_pid[i] = *pid;

        EXPECT_NE(out.find(label + ": sleeping 60 secs to wait for HELLO\n"), std::string::npos);
        // The last text has no line end and is the program's last output.
        const std::string last = label + ": Exiting gracefully";
        EXPECT_EQ(out.rfind(last), out.size() - last.size()) << out.substr(0, 4000);
        // Probed while it slept, and its container answered.
        EXPECT_NE(err.find("HELLO message received"), std::string::npos);
        EXPECT_NE(err.find("code=FF83 spid=" + std::to_string(lpid)), std::string::npos)
            << "no HELLO_ACK sent by the container";
    }
    EXPECT_NE(minix_pid[0], minix_pid[1]);
    EXPECT_NE(kernel.proc().out().find("HELLO ACK received"), std::string::npos);
}

}  // namespace
