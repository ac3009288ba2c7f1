// The liveness cycle in real time (a pass every ten seconds): a silent
// process is declared dead in its fifth pass, its slot freed and reported to
// pm, queued while pm is not waiting; a process that answers every HELLO
// stays bound. One kernel serves every case, about a minute in all.
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vek/kcall.h"
#include "vek_process.h"

using vektest::Kernel;
using vektest::RawClient;

namespace {

constexpr int PASS_WAIT_MS = 15000;  // a pass every 10 s, with room to spare

// A container that answers every HELLO arriving on fd with HELLO_ACK.
class Responder {
public:
    Responder(int fd, const vek_msg_t &who) : fd_(fd), who_(who), thread_([this] { run(); }) {}
    ~Responder()
    {
        stop_ = true;
        thread_.join();
    }
    int hellos() const { return hellos_; }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            vek_msg_t m{};
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (recvfrom(fd_, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&from), &len) <= 0 ||
                m.code != HELLO)
                continue;
            ++hellos_;
            m.code = HELLO_ACK;
            m.spid = getpid();
            m.p_nr = who_.p_nr;
            m.p_endpoint = who_.p_endpoint;
            sendto(fd_, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    int fd_;
    vek_msg_t who_;
    std::atomic<bool> stop_{false};
    std::atomic<int> hellos_{0};
    std::thread thread_;
};

// Binds c on both channels, as a process does; the control BIND_ACK.
vek_msg_t bind_both(const RawClient &c, const char *name)
{
    c.send(VEK_CTRL_PORT, vektest::make_bind(getpid(), name));
    auto ack = c.recv(2000);
    EXPECT_TRUE(ack && ack->code == BIND_ACK) << name;
    if (!ack)
        return vek_msg_t{};
    vek_msg_t ipc = vektest::make_bind(getpid(), name, 1);
    ipc.p_nr = ack->p_nr;
    ipc.p_endpoint = ack->p_endpoint;
    c.send(VEK_IPC_PORT, ipc);
    auto ack2 = c.recv(2000);
    EXPECT_TRUE(ack2 && ack2->code == BIND_ACK) << name;
    return *ack;
}

// pm's RECEIVE from ANY, waiting at most timeout_ms for the delivery (the
// call library's receive waits without limit, which a failing test cannot).
std::optional<message> pm_receive(vek_proc_t *pm, int timeout_ms)
{
    vek_msg_t *r = &pm->sipc.vekmsg;
    *r = vek_msg_t{};
    r->code = RECEIVE;
    r->spid = pm->p_pid;
    r->seq = pm->pseq++;
    r->p_nr = pm->p_nr;
    r->p_endpoint = pm->p_endpoint;
    r->srcdst = ANY;
    if (ipc_send(&pm->sipc) != 0 || ipc_rcv_timeout(&pm->ripc, timeout_ms) != 0 ||
        pm->ripc.vekmsg.code != RECEIVE_ACK)
        return std::nullopt;
    return pm->ripc.vekmsg.mnxmsg;
}

// HELLO probes waiting on c's socket.
int probes_received(const RawClient &c)
{
    int n = 0;
    while (auto m = c.recv(100))
        n += m->code == HELLO;
    return n;
}

// The whole line of text that contains needle, or "".
std::string line_with(const std::string &text, const std::string &needle)
{
    auto at = text.find(needle);
    if (at == std::string::npos)
        return "";
    auto begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(Liveness, SilentProcessDiesAnsweringProcessLives)
{
    Kernel kernel;
    ASSERT_TRUE(kernel.start());
    auto passes = [&] { return count_of(kernel.proc().err(), "Hello check\n"); };
    auto wait_passes = [&](int n) {
        for (int waited = 0; passes() < n && waited < PASS_WAIT_MS * n; waited += 50)
            usleep(50 * 1000);
        return passes() >= n;
    };

    // pm, bound with a container, but not receiving yet.
    vek_proc_t pm{};
    pm.p_pid = getpid();
    strcpy(pm.p_name, "pm");
    ASSERT_EQ(ipc_open(&pm), 0);
    ASSERT_EQ(mnx_bind(&pm), 0);
    vek_msg_t pm_id{};
    pm_id.p_nr = pm.p_nr;
    pm_id.p_endpoint = pm.p_endpoint;
    auto pm_container = std::make_unique<Responder>(pm.kipc.socket, pm_id);

    RawClient silent1, answering, silent2;
    vek_msg_t s1 = bind_both(silent1, "silent1");
    vek_msg_t a = bind_both(answering, "answer");
    auto a_container = std::make_unique<Responder>(answering.fd(), a);
    ASSERT_EQ(passes(), 0) << "the kernel was too slow to set up before its first pass";

    ASSERT_TRUE(wait_passes(1));
    vek_msg_t s2 = bind_both(silent2, "silent2");  // silent from pass 2 on

    // Dead in the fifth silent pass, with no answer to the third probe awaited.
    const std::string dead1 = "Proccess[" + std::to_string(s1.p_nr) + "]:silent1 is DEAD\n";
    ASSERT_TRUE(wait_passes(5));
    ASSERT_TRUE(kernel.proc().wait_for_out(dead1, 2000)) << kernel.proc().out();
    EXPECT_EQ(passes(), 5) << "declared dead too late";
    EXPECT_TRUE(line_with(kernel.proc().out(), dead1).rfind("veksystem:do_hello:", 0) == 0)
        << "the notice is do_hello's";

    // The slot is free and the next bind there is the next generation.
    RawClient again;
    vek_msg_t re = bind_both(again, "again");
    EXPECT_EQ(re.p_nr, s1.p_nr);
    EXPECT_EQ(re.p_endpoint, 2 * GEN_SIZE + s1.p_nr);

    // pm starts receiving only now: silent1's report was kept and comes at
    // the next pass, followed by silent2's, who dies in that pass.
    auto first = pm_receive(&pm, PASS_WAIT_MS);
    ASSERT_TRUE(first.has_value()) << "no report of silent1";
    EXPECT_GE(passes(), 6) << "reported to a pm that was not waiting";
    EXPECT_EQ(first->m_type, PROC_DEAD);
    EXPECT_EQ(first->m_source, SYSTEM);
    EXPECT_EQ(first->m_u.m_m1.m1i1, s1.p_nr);
    auto second = pm_receive(&pm, 3000);
    ASSERT_TRUE(second.has_value()) << "no report of silent2";
    EXPECT_EQ(second->m_type, PROC_DEAD);
    EXPECT_EQ(second->m_u.m_m1.m1i1, s2.p_nr);
    const std::string dead2 = "Proccess[" + std::to_string(s2.p_nr) + "]:silent2 is DEAD\n";
    EXPECT_NE(kernel.proc().out().find(dead2), std::string::npos);
    EXPECT_EQ(probes_received(silent1), 3);

    // The answering process was probed and is still bound after six passes.
    EXPECT_GE(a_container->hellos(), 2);
    a_container.reset();  // the UNBIND_ACK below is the test's to read
    EXPECT_EQ(kernel.proc().out().find("]:answer is DEAD"), std::string::npos);
    vek_msg_t unbind{};
    unbind.code = UNBIND;
    unbind.spid = getpid();
    unbind.seq = 2;
    unbind.p_nr = a.p_nr;
    unbind.p_endpoint = a.p_endpoint;
    answering.send(VEK_CTRL_PORT, unbind);
    auto ack = answering.recv(2000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->code, UNBIND_ACK);
    pm_container.reset();
    ipc_close(&pm);
}
