// Faults against the real kernel and the runtime: processes killed while
// blocked, the kernel killed under running programs, every user slot taken
// at once, and a copy block that never comes. Nobody waits for ever and no
// slot is left taken. The first test waits for the liveness verdict (about
// a minute); the others take seconds.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "raw_proc.h"
#include "vek_process.h"

using namespace vektest;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

Child run_vek(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {bin_path("vekrun"), test_bin_path("fault_proc")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child::spawn(argv);
}

// The number after "key=" in text, or 0.
int number_after(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size());
}

// A file that the hold programs wait for; created by release().
class Gate {
public:
    Gate() : path_("/tmp/vekfault-gate-" + std::to_string(getpid()) + "-" + std::to_string(n_++)) {}
    ~Gate() { unlink(path_.c_str()); }
    const std::string &path() const { return path_; }
    void release() const { std::ofstream(path_) << "go\n"; }

private:
    static inline int n_ = 0;
    std::string path_;
};

struct Row {
    int p_nr, endpoint;
    std::string name;
};

// The rows of a fresh table dump of the kernel.
std::vector<Row> dump(Kernel &kernel)
{
    size_t before = kernel.proc().out().size();
    kernel.proc().signal(SIGUSR1);
    EXPECT_TRUE(kernel.proc().wait_for_out("lxpid -kseq", 3000));
    std::this_thread::sleep_for(milliseconds(300));
    std::string text = kernel.proc().out().substr(before);
    std::vector<Row> rows;
    for (size_t at = text.find("main:sigusr1:"); at != std::string::npos;
         at = text.find("main:sigusr1:", at + 1)) {
        std::string line = text.substr(at, text.find('\n', at) - at);
        int lxpid, p_nr, ep;
        long kseq, pseq;
        char name[16] = "";
        const char *fields = line.c_str() + line.find(": ") + 2;
        if (std::sscanf(fields, "%d %ld %ld %d %d %*d %*d %*d %*d %15s", &lxpid, &kseq, &pseq,
                        &p_nr, &ep, name) >= 5)
            rows.push_back({p_nr, ep, name});
    }
    return rows;
}

std::set<std::string> names(const std::vector<Row> &rows)
{
    std::set<std::string> s;
    for (const Row &r : rows)
        s.insert(r.name);
    return s;
}

// A process killed while blocked in send, receive or sendrec is declared
// dead within the liveness bound (five passes of 10 s after its last
// datagram); whoever was sending to it or waiting for it by name is then
// answered EBADSRCDST instead of waiting for ever.
TEST(Faults, ProcessKilledWhileBlockedIsFreedAndItsPartnersAnswered)
{
    Kernel kernel;
    ASSERT_TRUE(kernel.start());
    Gate gate;
    Child target = run_vek({"hold", gate.path()});
    ASSERT_TRUE(target.wait_for_out("ready", 5000)) << target.err();
    int target_ep = number_after(target.out(), "endpoint=");
    ASSERT_GT(target_ep, 0);

    struct Victim {
        const char *call;
        Child proc, sender, waiter;
        int endpoint = 0;
    };
    Victim victims[] = {{"send", {}, {}, {}}, {"receive", {}, {}, {}}, {"sendrec", {}, {}, {}}};
    for (Victim &v : victims) {
        v.proc = run_vek({v.call, std::to_string(target_ep)});
        ASSERT_TRUE(v.proc.wait_for_out("blocking", 5000)) << v.call << ": " << v.proc.err();
        v.endpoint = number_after(v.proc.out(), "endpoint=");
        v.sender = run_vek({"send", std::to_string(v.endpoint)});
        v.waiter = run_vek({"receive", std::to_string(v.endpoint)});
        ASSERT_TRUE(v.sender.wait_for_out("blocking", 5000));
        ASSERT_TRUE(v.waiter.wait_for_out("blocking", 5000));
    }
    std::this_thread::sleep_for(milliseconds(500));  // the requests reach the kernel
    for (Victim &v : victims)
        EXPECT_EQ(std::string::npos, v.sender.out().find("returned")) << "nothing completes early";
    auto killed = steady_clock::now();
    for (Victim &v : victims)
        v.proc.kill_and_wait();

    for (Victim &v : victims) {
        SCOPED_TRACE(std::string("killed in ") + v.call);
        EXPECT_TRUE(v.sender.wait_for_out("returned -103", 70000)) << v.sender.out();
        EXPECT_TRUE(v.waiter.wait_for_out("returned -103", 5000)) << v.waiter.out();
        auto status = v.sender.wait(5000);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(0, exit_code(*status));
    }
    EXPECT_LT(steady_clock::now() - killed, std::chrono::seconds(62)) << "beyond the liveness bound";
    std::vector<Row> rows = dump(kernel);
    for (const Row &r : rows)
        for (const Victim &v : victims)
            EXPECT_NE(v.endpoint, r.endpoint) << "the slot of the process killed in " << v.call;
    gate.release();
    auto status = target.wait(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(0, exit_code(*status));
}

// Runtime programs whose kernel is killed under them still end normally:
// their unbind sees the kernel has ended and sends nothing (another may hold
// its port by then), and the program exits 0.
TEST(Faults, KernelKilledUnderRunningPrograms)
{
    Kernel kernel;
    ASSERT_TRUE(kernel.start());
    Gate gate;
    std::vector<Child> progs;
    for (int i = 0; i < 3; i++) {
        progs.push_back(run_vek({"hold", gate.path()}));
        ASSERT_TRUE(progs.back().wait_for_out("ready endpoint=", 5000));
        EXPECT_GT(number_after(progs.back().out(), "endpoint="), 0);
    }
    kernel.stop();
    auto released = steady_clock::now();
    gate.release();
    for (Child &p : progs) {
        auto status = p.wait(8000);
        ASSERT_TRUE(status.has_value()) << "a program hung after its kernel died";
        EXPECT_EQ(0, exit_code(*status)) << p.err().substr(0, 2000);
        EXPECT_NE(std::string::npos, p.err().find("vekkernel has ended"));
    }
    EXPECT_LT(steady_clock::now() - released, std::chrono::seconds(8));
}

// 92 runtime programs take every user slot; the 93rd is refused with -2,
// runs unbound and exits cleanly; when all have ended every slot is free.
TEST(Faults, EveryUserSlotTakenThenGivenBack)
{
    Kernel kernel;
    ASSERT_TRUE(kernel.start());
    Gate gate;
    constexpr int USER_SLOTS = NR_PROCS - FIRST_USER_NR;
    std::vector<Child> progs;
    for (int i = 0; i < USER_SLOTS; i++)
        progs.push_back(run_vek({"hold", gate.path()}));
    std::set<int> endpoints;
    for (Child &p : progs) {
        ASSERT_TRUE(p.wait_for_out("ready endpoint=", 20000)) << p.err().substr(0, 2000);
        endpoints.insert(number_after(p.out(), "endpoint="));
    }
    EXPECT_EQ(size_t(USER_SLOTS), endpoints.size());
    EXPECT_EQ(0u, endpoints.count(0)) << "one of the 92 was not bound";

    Child extra = run_vek({"hold", gate.path()});
    ASSERT_TRUE(extra.wait_for_out("ready endpoint=0", 10000)) << extra.out();
    EXPECT_NE(std::string::npos, extra.err().find("error=-2"));
    EXPECT_EQ(size_t(USER_SLOTS + 2), dump(kernel).size());

    gate.release();
    progs.push_back(std::move(extra));
    for (Child &p : progs) {
        auto status = p.wait(15000);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(0, exit_code(*status)) << p.err().substr(0, 2000);
    }
    EXPECT_EQ((std::set<std::string>{"clock", "system"}), names(dump(kernel)));
}

// A container that acknowledges a COPYOUT and never sends the block costs
// the control loop 2 s and an error line; then it serves again.
TEST(Faults, CopyBlockThatNeverComes)
{
    Kernel kernel;
    ASSERT_TRUE(kernel.start());
    RawProc p;
    ASSERT_TRUE(p.bind("MX00060"));
    kernel.proc().signal(SIGUSR1);
    vek_msg_t req = must_recv(p.ctrl, "COPYOUT request");
    ASSERT_EQ(COPYOUT, req.code);
    p.ctrl.send(VEK_CTRL_PORT, copyout_ack(p, req, req.mnxmsg.m_u.m_m1.m1i1));
    EXPECT_TRUE(kernel.proc().wait_for_err("no block within", 4000));
    RawProc later;
    EXPECT_TRUE(later.bind("MX00061"));
    EXPECT_TRUE(expects_seq(p, p.pseq));
}

}  // namespace
