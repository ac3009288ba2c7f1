// vekrs against the real kernel: a killed service comes back under its
// fixed endpoint while clients carry on with every increment counted once,
// a hung one is ended by its heartbeat, one that crashes at start is given
// up while another runs on, a killed vekrs leaves its services running, and
// a bad service file starts nothing.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "vek/kcall.h"
#include "vek_process.h"

using namespace vektest;

namespace {

using Proc = OpenProc;

std::string write_file(const std::string &name, const std::string &text) {
    std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

// rs's entry for name (found by RS_LIST), or false.
bool rs_entry(Proc &me, const char *name, rs_entry_t *e) {
    for (int i = 0;; i++) {
        message m{};
        m.m_type = RS_LIST;
        m.m_u.m_m1.m1i1 = i;
        if (mnx_sendrec_retry(RS_PROC_NR, &m, 5000, &me.p) != 0 || m.m_type != 0) return false;
        memcpy(e, &m.m_u, sizeof *e);
        if (strncmp(e->name, name, sizeof e->name) == 0) return true;
    }
}

// Polls rs until name's entry satisfies done (10 s at most).
template <typename Done>
bool await_entry(Proc &me, const char *name, rs_entry_t *e, Done done) {
    for (int tries = 0; tries < 2000; tries++) {
        if (rs_entry(me, name, e) && done(*e)) return true;
        timespec pause{0, 5000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// The answer's m_type of a sendrec to endpoint, or the refusal; with
// wait_ms, retried while nobody holds the endpoint (a service binding).
int ask(Proc &me, int endpoint, int type, int wait_ms = 0) {
    message m{};
    m.m_type = type;
    int rcode = wait_ms ? mnx_sendrec_retry(endpoint, &m, wait_ms, &me.p) : mnx_sendrec(endpoint, &m, &me.p);
    return rcode != 0 ? rcode : m.m_type;
}

class Reincarnation : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kernel.start()); }
    void TearDown() override {
        if (rs.pid() > 0 && rs.running()) {
            rs.signal(SIGTERM);
            EXPECT_TRUE(rs.wait(10000).has_value()) << "vekrs did not end on TERM";
        }
        rs.kill_and_wait();
    }
    void start_rs(const std::string &services) {
        rs = Child::spawn({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>/dev/null", bin_path("vekrs"),
                           write_file("services", services)});
    }
    Kernel kernel;
    Child rs;
};

}  // namespace

TEST_F(Reincarnation, KilledAndHungServicesComeBackAndEveryIncrementCountsOnce) {
    start_rs("ds heartbeat=200ms " + bin_path("vekds") + "\n" +
             "fs heartbeat=200ms limit=10/60s " + bin_path("vekcounter") + "\n");
    // Two SIGKILLs and a SIGSTOP while two clients increment; vekheal exits 0
    // only when the final count is the sum of the answered increments.
    Child heal = Child::spawn({"/bin/sh", "-c", "exec \"$0\" --kills 2 --stops 1 --gap-ms 200 2>/dev/null",
                               bin_path("vekheal")});
    auto status = heal.wait(60000);
    ASSERT_TRUE(status.has_value()) << heal.out();
    EXPECT_EQ(0, exit_code(*status)) << heal.out();
    Proc me("rstest");
    rs_entry_t fs{};
    ASSERT_TRUE(rs_entry(me, "fs", &fs));
    EXPECT_EQ(3, fs.restarts) << heal.out();
    EXPECT_EQ(RS_END_HUNG, fs.last_end) << "the stopped one was ended for its heartbeats";
    EXPECT_EQ(1, fs.endpoint);
    EXPECT_GT(fs.pid, 0);
    // vek ps shows the same from rs's list.
    Child ps = Child::spawn({bin_path("vekps")});
    ASSERT_TRUE(ps.wait(10000).has_value());
    EXPECT_TRUE(std::regex_search(ps.out(), std::regex(R"(\nfs +[0-9]+ +1 +(starting|running) +3  hung, killed\n)")))
        << ps.out();
}

TEST_F(Reincarnation, AServiceCrashingAtStartIsGivenUpWhileAnotherRuns) {
    start_rs("ds " + bin_path("vekds") + "\n" +
             "tty backoff=10ms limit=2/60s /bin/false\n");
    Proc me("rstest");
    rs_entry_t tty{}, ds{};
    ASSERT_TRUE(await_entry(me, "tty", &tty, [](const rs_entry_t &e) { return e.state == RS_GIVEN_UP; }));
    EXPECT_EQ(2, tty.restarts);
    EXPECT_EQ(RS_END_EXIT, tty.last_end);
    EXPECT_EQ(1, tty.last_status);
    EXPECT_EQ(0, tty.pid);
    ASSERT_TRUE(rs_entry(me, "ds", &ds));
    EXPECT_EQ(RS_RUNNING, ds.state);
    EXPECT_EQ(0, ds.restarts);
    EXPECT_EQ(-ENOSYS, ask(me, DS_PROC_NR, 1, 5000)) << "ds still serves";
    EXPECT_EQ(EBADSRCDST, ask(me, 5, 1)) << "the given-up name is free";
    Proc tty_again("tty");
    EXPECT_EQ(5, tty_again.p.p_endpoint) << "and anybody may take it";
}

TEST_F(Reincarnation, AKilledVekrsLeavesItsServicesRunning) {
    start_rs("ds " + bin_path("vekds") + "\n");
    Proc me("rstest");
    rs_entry_t ds{};
    ASSERT_TRUE(await_entry(me, "ds", &ds, [](const rs_entry_t &e) { return e.pid > 0; }));
    ASSERT_EQ(-ENOSYS, ask(me, DS_PROC_NR, 1, 5000)) << "ds serves";
    rs.kill_and_wait();
    EXPECT_EQ(EBADSRCDST, ask(me, RS_PROC_NR, RS_LIST)) << "rs is gone";
    EXPECT_EQ(0, kill(ds.pid, 0)) << "its service is not";
    EXPECT_EQ(-ENOSYS, ask(me, DS_PROC_NR, 1)) << "and still serves";
    kill(ds.pid, SIGKILL);
}

TEST_F(Reincarnation, TermEndsTheServicesAndVekrs) {
    start_rs("ds " + bin_path("vekds") + "\nfs restart=always " + bin_path("vekcounter") + "\n");
    Proc me("rstest");
    rs_entry_t fs{}, ds{};
    ASSERT_TRUE(await_entry(me, "fs", &fs, [](const rs_entry_t &e) { return e.pid > 0; }));
    ASSERT_TRUE(rs_entry(me, "ds", &ds));
    rs.signal(SIGTERM);
    auto status = rs.wait(10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(0, exit_code(*status));
    EXPECT_NE(0, kill(fs.pid, 0)) << "fs was ended, not restarted";
    EXPECT_NE(0, kill(ds.pid, 0));
    EXPECT_EQ(EBADSRCDST, ask(me, DS_PROC_NR, 1));
}

TEST(ServiceFile, ErrorsNameFileAndLineAndNothingStarts) {
    Kernel kernel;
    ASSERT_TRUE(kernel.start());
    const std::string ds = "ds " + bin_path("vekds") + "\n";
    struct Case {
        std::string text, where, why;
    } cases[] = {
        {ds + "pm vekpm\n", ":2:", "pm is no service's name"},
        {ds + "# comment\n\nfs restart=sometimes x\n", ":4:", "a bad restart policy"},
        {ds + "fs backoff=fast x\n", ":2:", "a duration without a unit"},
        {ds + "fs limit=3 x\n", ":2:", "a limit without a window"},
        {ds + "fs colour=red x\n", ":2:", "an unknown option"},
        {ds + "fs heartbeat=1s\n", ":2:", "no command"},
        {ds + "ds " + bin_path("vekds") + "\n", ":2:", "a name given twice"},
    };
    Proc me("rstest");
    for (const Case &c : cases) {
        std::string path = write_file("bad.services", c.text);
        Child rs = Child::spawn({bin_path("vekrs"), path});
        auto status = rs.wait(10000);
        ASSERT_TRUE(status.has_value()) << c.why;
        EXPECT_EQ(2, exit_code(*status)) << c.why;
        EXPECT_NE(std::string::npos, rs.err().find(path + c.where)) << c.why << ": " << rs.err();
        EXPECT_EQ(EBADSRCDST, ask(me, DS_PROC_NR, 1)) << c.why << ": ds was started";
        EXPECT_EQ(EBADSRCDST, ask(me, RS_PROC_NR, RS_LIST)) << c.why << ": rs was bound";
    }
}
