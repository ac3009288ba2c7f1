// vekkernel and vekpm take --help and --version, refuse anything else with
// one line and status 2, and say plainly why they cannot start: the ports
// held by another process (and which), "pm" bound already.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vek_process.h"

using namespace vektest;

namespace {

struct Ran {
    int status;
    std::string out, err;
};

// Runs a program to its end (at most 5 s).
Ran run(const std::vector<std::string> &argv)
{
    Child c = Child::spawn(argv);
    auto status = c.wait(5000);
    EXPECT_TRUE(status.has_value()) << argv[0] << " did not end";
    return {status ? exit_code(*status) : -1, c.out(), c.err()};
}

struct ArgsCase {
    std::vector<std::string> args;
    int status;
    const char *shown;  // the start of standard output (status 0) or error (2)
};

TEST(CommandLine, HelpVersionAndRefusals)
{
    for (const char *prog : {"vekkernel", "vekpm"}) {
        const std::string name = prog;
        const ArgsCase cases[] = {
            {{"--help"}, 0, "usage: "},
            {{"--version"}, 0, ""},
            {{"--bogus"}, 2, "unknown option '--bogus'"},
            {{"extra"}, 2, "unexpected argument 'extra'"},
        };
        for (const ArgsCase &c : cases) {
            SCOPED_TRACE(name + " " + c.args[0]);
            std::vector<std::string> argv = {bin_path(prog)};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            Ran r = run(argv);
            EXPECT_EQ(c.status, r.status) << r.err;
            if (c.status == 0) {
                std::string head = c.args[0] == "--help" ? "usage: " + name : name + " 1.";
                EXPECT_EQ(0u, r.out.rfind(head, 0)) << r.out;
                EXPECT_EQ("", r.err);
            } else {
                EXPECT_EQ(0u, r.err.rfind(name + ": " + c.shown, 0)) << r.err;
                EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << "one line: " << r.err;
            }
        }
    }
}

TEST(CommandLine, SecondKernelAndSecondPmSayWhyNot)
{
    Kernel kernel;
    ASSERT_TRUE(kernel.start());
    Ran second = run({bin_path("vekkernel")});
    EXPECT_NE(0, second.status);
    std::string held = "vekkernel: 127.0.0.222:8000 is in use by pid " +
                       std::to_string(kernel.proc().pid()) + " (vekkernel)";
    EXPECT_NE(std::string::npos, second.err.find(held)) << second.err;
    Pm pm;
    ASSERT_TRUE(pm.start());
    Ran pm2 = run({bin_path("vekpm")});
    EXPECT_EQ(1, pm2.status);
    EXPECT_NE(std::string::npos, pm2.err.find("vekpm: \"pm\" is already bound")) << pm2.err;
}

}  // namespace
