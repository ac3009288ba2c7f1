// vekkernel's command line: --max-slots-per-user, --help, --version,
// --print-config, and a one-line error with status 2 for anything else.
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vekoptions.h"
#include "vek/vekminix.h"

namespace {

// The tests pass argument lists through parse(), which builds an argv like main's and calls
// parse_kernel_options(). Results come back three ways: the return value, the global
// kernel_options, and text on stdout or stderr, which is captured. Since the global outlives each
// call, tests that check its fields first reset it to a default kernel_options_t.
struct OptionsCase {
    std::vector<std::string> args;
    int status;      // -1: start the kernel
    int limit;       // max_slots_per_user afterwards
    const char *err; // a piece of the error line, or "" for none
};

int parse(std::vector<std::string> args)
{
    // The pointers lead into prog and the by-value copy of args, which stay alive and unchanged
    // until the call returns.
    std::vector<char *> argv;
    std::string prog = "vekkernel";
    argv.push_back(prog.data());
    for (std::string &a : args)
        argv.push_back(a.data());
    // The closing null is not counted: for {"--help"} argv holds three pointers and argc is 2.
    argv.push_back(nullptr);
    return parse_kernel_options(static_cast<int>(argv.size()) - 1, argv.data());
}

TEST(KernelOptions, ParsesTheLimitAndRefusesEverythingElse)
{
    // The limits are tried on both sides: 92 is accepted, 0 and 93 are refused. The last case
    // expects a limit of 2 despite its error, because options take effect as they are read and are
    // not undone.
    const OptionsCase cases[] = {
        {{}, -1, DEFAULT_SLOTS_PER_USER, ""},
        {{"--max-slots-per-user", "3"}, -1, 3, ""},
        {{"--max-slots-per-user=92"}, -1, 92, ""},
        {{"--help"}, 0, DEFAULT_SLOTS_PER_USER, ""},
        {{"--version"}, 0, DEFAULT_SLOTS_PER_USER, ""},
        {{"--print-config"}, 0, DEFAULT_SLOTS_PER_USER, ""},
        {{"--max-slots-per-user"}, 2, DEFAULT_SLOTS_PER_USER, "needs a number"},
        {{"--max-slots-per-user", "0"}, 2, DEFAULT_SLOTS_PER_USER, "from 1 to 92"},
        {{"--max-slots-per-user", "93"}, 2, DEFAULT_SLOTS_PER_USER, "from 1 to 92"},
        {{"--max-slots-per-user", "4x"}, 2, DEFAULT_SLOTS_PER_USER, "from 1 to 92"},
        {{"--bogus"}, 2, DEFAULT_SLOTS_PER_USER, "unknown option '--bogus'"},
        {{"-h"}, 2, DEFAULT_SLOTS_PER_USER, "unknown option '-h'"},
        {{"extra"}, 2, DEFAULT_SLOTS_PER_USER, "unexpected argument 'extra'"},
        {{"--max-slots-per-user", "2", "extra"}, 2, 2, "unexpected argument 'extra'"},
    };
    for (const OptionsCase &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        SCOPED_TRACE("vekkernel " + line);
        // Without this the 3 set by the second case would still be there for cases that expect the
        // default.
        kernel_options = kernel_options_t{};
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.status, parse(c.args));
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.limit, kernel_options.max_slots_per_user);
        if (*c.err != '\0') {
            EXPECT_NE(std::string::npos, err.find(c.err)) << err;
            // The first newline must be the last character, so a second line fails. An empty err
            // would pass here by wraparound, but the check above has already failed it.
            EXPECT_EQ(err.size() - 1, err.find('\n')) << "one line: " << err;
            EXPECT_EQ(0u, err.rfind("vekkernel: ", 0)) << err;
        } else {
            EXPECT_EQ("", err);
        }
        if (c.status == 0) {
            // Each case with status 0 has an argument, so args[0] exists. The last branch is
            // --version.
            const char *head = c.args[0] == "--help"           ? "usage: vekkernel"
                               : c.args[0] == "--print-config" ? "VEK_HOST="
                                                               : "vekkernel ";
            EXPECT_EQ(0u, out.rfind(head, 0)) << out;
        }
    }
}

// --print-config: every line a shell assignment that needs no quoting, and
// the values the protocol table gives the programs.
TEST(KernelOptions, PrintConfigIsTheProtocolTableForShells)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, parse({"--print-config"}));
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::map<std::string, std::string> config;
    // Values may hold digits, dots and a leading minus, none of which a shell treats specially.
    // The whole line must match, so a stray space fails.
    const std::regex assignment("([A-Z][A-Z0-9_]*)=(-?[0-9][0-9.]*)");
    int codes = 0;
    for (std::string line; std::getline(out, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, assignment)) << line;
        // emplace() reports false when the name is already in the map, which catches a name
        // printed twice.
        EXPECT_TRUE(config.emplace(m[1], m[2]).second) << "twice: " << line;
        codes += line.rfind("VEK_CODE_", 0) == 0;
    }
    // Looking up a missing name gives an empty string, so a line that was not printed shows up as
    // a mismatch.
    EXPECT_EQ(VEK_HOST, config["VEK_HOST"]);
    EXPECT_EQ(std::to_string(VEK_CTRL_PORT), config["VEK_CTRL_PORT"]);
    EXPECT_EQ(std::to_string(VEK_IPC_PORT), config["VEK_IPC_PORT"]);
    EXPECT_EQ(std::to_string(NONE), config["VEK_NONE"]);
    EXPECT_EQ(std::to_string(ANY), config["VEK_ANY"]);
    EXPECT_EQ(std::to_string(VEK_COPY_WAIT_MS), config["VEK_COPY_WAIT_MS"]);
    EXPECT_EQ(std::to_string(SENDNB), config["VEK_CODE_SENDNB"]);
    EXPECT_EQ(std::to_string(EBADSRCDST), config["VEK_CODE_EBADSRCDST"]);
// Each table entry becomes +1 whatever its arguments, so three entries give 0 +1 +1 +1 = 3. A code
// added to the tables but not printed makes the counts differ.
#define VEK_COUNT_(...) +1
    EXPECT_EQ(0 VEK_WIRE_CODES(VEK_COUNT_) VEK_WIRE_ERRORS(VEK_COUNT_), codes);
#undef VEK_COUNT_
}

}  // namespace

// --system-user repeats and adds a user each time; --max-binds-per-second
// takes a rate; a bad value of either is a one-line usage error.
TEST(KernelOptions, SystemUsersAndTheBindRate)
{
    kernel_options = kernel_options_t{};
    // Both spellings, with a space and with an equals sign, are mixed on purpose; the users must
    // come out in the order given.
    ASSERT_EQ(-1, parse({"--system-user", "65534", "--system-user=1000",
                         "--max-binds-per-second", "5000"}));
    EXPECT_EQ((std::vector<uid_t>{65534, 1000}), kernel_options.system_users);
    EXPECT_EQ(5000, kernel_options.max_binds_per_second);
    kernel_options = kernel_options_t{};
    EXPECT_EQ(DEFAULT_BINDS_PER_SECOND, kernel_options.max_binds_per_second);
    // User names are refused as well as negative numbers, and a rate of 0 is an error, not a way
    // to say no limit.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--system-user", "-1"},
                                         {"--system-user", "nobody"},
                                         {"--max-binds-per-second", "0"},
                                         {"--max-binds-per-second"}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(2, parse(bad)) << bad[0];
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(bad[0] + " needs a number")) << err;
    }
}
