#include "alike.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "vek_process.h"

namespace vektest {

namespace {

constexpr int kCaseSeconds = 30;  // a case that takes longer hangs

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

}  // namespace

std::string quiet_launcher() { return bin_path("vekrun") + " -q"; }

void expect_alike(const std::vector<AlikeCase> &cases, const std::string &launcher) {
    for (const AlikeCase &k : cases) {
        SCOPED_TRACE(k.name);
        std::string line = with_launcher(k.line, launcher);
        Outcome plain = run(with_launcher(k.line, ""));
        Outcome vek = run(line);
        ASSERT_NE(plain.status, "exit 137") << "the plain run hung: " << k.line;
        EXPECT_EQ(vek.status, plain.status) << line;
        EXPECT_EQ(vek.out, plain.out) << line;
    }
}

}  // namespace vektest
