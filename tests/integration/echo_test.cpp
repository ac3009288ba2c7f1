// The echo pair through the real kernel: 100,000 sendrec round trips, every
// reply checked by the client. The kernel's and the pair's trace lines go to
// /dev/null here (a few hundred megabytes otherwise); the kernel's notices
// still show when it is up.
#include <string>

#include <gtest/gtest.h>

#include "vek_process.h"

using namespace vektest;

namespace {

// Runs path with args, its standard error thrown away.
Child spawn_quiet(const std::string &path, const std::vector<std::string> &args = {})
{
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", path};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child::spawn(argv);
}

TEST(EchoTest, HundredThousandRoundTripsAllAnsweredCorrectly)
{
    std::string why;
    ASSERT_TRUE(ports_free(&why)) << why;
    Child kernel = spawn_quiet(bin_path("vekkernel"));
    ASSERT_TRUE(kernel.wait_for_out("VEKKERNEL IPC server initialized", 5000));

    Child server = spawn_quiet(bin_path("vekecho_server"), {"echo"});
    ASSERT_TRUE(server.wait_for_out("ENDPOINT ", 5000)) << server.out();
    int endpoint = std::stoi(server.out().substr(server.out().find("ENDPOINT ") + 9));
    EXPECT_EQ(GEN_SIZE + 8, endpoint) << "the first user process takes slot 8";

    const int rounds = 100000;
    Child client =
        spawn_quiet(bin_path("vekecho_client"), {std::to_string(endpoint), std::to_string(rounds)});
    auto status = client.wait(110000);
    ASSERT_TRUE(status.has_value()) << "client still running; so far: " << client.out();
    EXPECT_EQ(0, exit_code(*status)) << client.out();
    std::string want = "round_trips=" + std::to_string(rounds) + " good=" +
                       std::to_string(rounds) + " bad=0 failed=0";
    EXPECT_NE(std::string::npos, client.out().find(want)) << client.out();
    EXPECT_TRUE(server.running()) << "the server serves until stopped";
}

}  // namespace
