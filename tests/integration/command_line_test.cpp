// vekkernel and vekpm take --help and --version, refuse anything else with
// one line and status 2, and say plainly why they cannot start: the ports
// held by another process (and which), the status socket's name taken, "pm"
// bound already.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vek_process.h"
#include "vek/vekstatus.h"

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

// Another process holding the status socket's abstract name would leave
// the kernel without its status interface for its whole run: the kernel
// does not start, and names the holder.
TEST(CommandLine, AKernelWhoseStatusNameIsTakenDoesNotStart)
{
    int squat = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(squat, 0);
    sockaddr_un a;
    socklen_t len = vek_status_address(&a);
    ASSERT_EQ(0, bind(squat, reinterpret_cast<sockaddr *>(&a), len));
    ASSERT_EQ(0, listen(squat, 1));
    Ran r = run({bin_path("vekkernel")});
    close(squat);
    EXPECT_NE(0, r.status) << "the kernel started without its status socket";
    std::string named = "vekkernel: the status socket @" VEK_STATUS_SOCKET " is in use by pid " +
                        std::to_string(getpid()) + " (";
    EXPECT_NE(std::string::npos, r.err.find(named)) << r.err;
    std::string why;
    EXPECT_TRUE(ports_free(&why)) << "the refused kernel left its ports held: " << why;
}

}  // namespace
