// Nobody takes over, forges or hoards a binding. A control BIND is accepted
// only from a socket that belongs to the pid it names (and that pid's user);
// the IPC BIND only from a socket of the same user and process; a killed
// process's slot is freed the moment it ends, so its left-over ports reach
// nothing; one control socket holds one slot and a user at most the
// kernel's per-user limit; and a slot starts clean for its next process.
// Cases that need a second Linux user act as nobody (setpriv) and are
// skipped when the test does not run as root.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_proc.h"
#include "trust_peer.h"
#include "vek_process.h"

using namespace vektest;

namespace {

#define REQUIRE_SECOND_USER()                                                  \
    do {                                                                       \
        if (!can_become_nobody())                                              \
            GTEST_SKIP() << "acting as another Linux user needs root";         \
    } while (0)

class BindingTrustTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kernel.start()); }
    Kernel kernel;
};

// A pid that no process has: a child's, once it is reaped.
pid_t vanished_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// A control BIND naming a pid that does not hold the sending socket (another
// process of the same user, a process that is gone, a process of another
// user) is refused EBADSRCDST and binds nothing; the real owner binds.
TEST_F(BindingTrustTest, ControlBindOnlyForThePidThatHoldsTheSocket)
{
    struct Case {
        const char *what;
        pid_t spid;
    } cases[] = {
        {"init's pid", 1},
        {"a pid that is gone", vanished_pid()},
        {"the kernel's pid", kernel.proc().pid()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RawClient forger;
        forger.send(VEK_CTRL_PORT, make_bind(c.spid, "MXforge"));
        EXPECT_EQ(EBADSRCDST, must_recv(forger, "forged BIND").code);
    }
    RawProc own;
    EXPECT_TRUE(own.bind("MXown"));
    EXPECT_EQ(FIRST_USER_NR, own.p_nr) << "a refused BIND took a slot";
}

TEST_F(BindingTrustTest, AnotherUsersSocketCannotBindForThisUsersPid)
{
    REQUIRE_SECOND_USER();
    std::string got = peer_send(true, 0, "ctrl", BIND, getpid(), 0, 0, 0, 0, "MXforge");
    EXPECT_EQ(EBADSRCDST, field(got, "code")) << got;
    got = peer_send(true, 0, "ctrl", BIND, 0, 0, 0, 0, 0, "MXnobody");
    EXPECT_EQ(BIND_ACK, field(got, "code")) << "nobody binds for its own pid: " << got;
}

// A killed process's slot is freed at once: the partner waiting for it by
// name is answered EBADSRCDST and pm gets PROC_DEAD without a liveness pass,
// and another user who binds the dead process's IPC port and speaks as it
// is refused: the endpoint names nobody any more.
TEST_F(BindingTrustTest, KilledProcessIsFreedAtOnceAndItsPortsReachNothing)
{
    RawProc pm, partner;
    ASSERT_TRUE(pm.bind("pm"));
    ASSERT_TRUE(partner.bind("MXpart"));
    Child victim = start_peer({"bind", "MXvict"}, false);
    std::string bound = peer_line(victim);
    ASSERT_EQ(0u, bound.rfind("bound", 0)) << bound << victim.err();
    int endpoint = static_cast<int>(field(bound, "endpoint"));
    int p_nr = static_cast<int>(field(bound, "p_nr"));
    int ipc_port = static_cast<int>(field(bound, "ipc_port"));
    pm.request(RECEIVE, ANY);
    partner.request(RECEIVE, endpoint);
    ipc_barrier();
    auto killed = std::chrono::steady_clock::now();
    victim.signal(SIGKILL);
    vek_msg_t orphan = partner.answer("the partner's answer", 2000);
    auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_EQ(EBADSRCDST, orphan.code);
    // Measured, not asserted: the figure of the reliability doc.
    long us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    RecordProperty("kill_to_partner_answer_us", static_cast<int>(us));
    victim.wait(2000);
    vek_msg_t report = pm.answer("PROC_DEAD", 2000);
    EXPECT_EQ(RECEIVE_ACK, report.code);
    EXPECT_EQ(PROC_DEAD, report.mnxmsg.m_type);
    EXPECT_EQ(p_nr, report.mnxmsg.m_u.m_m1.m1i1);
    EXPECT_EQ(SYSTEM, report.mnxmsg.m_source);
    if (!can_become_nobody())
        return;
    partner.request(RECEIVE, ANY);
    // The victim's next request number after its bind is 2.
    std::string got = peer_send(true, ipc_port, "ipc", SEND, 0, 2, p_nr, endpoint, partner.endpoint);
    EXPECT_EQ(EBADSRCDST, field(got, "code")) << got;
    EXPECT_TRUE(partner.silent());
}

// Two processes that keep both processors busy while they live: the load
// under which the watch thread used to run late.
struct CpuHogs {
    pid_t pid[2];
    CpuHogs()
    {
        for (pid_t &p : pid)
            if ((p = fork()) == 0)
                for (;;)
                    __asm__ volatile("" ::: "memory");
    }
    ~CpuHogs()
    {
        for (pid_t p : pid) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
};

// Another user waits, binding in a loop, for a victim's IPC port; the
// victim is killed and the port is hers at once. Her SEND as the victim is
// refused every time, however late the watch thread runs (the IPC server
// looks at its callers' pidfds before it serves a batch), and the partner
// receives nothing. 20 kills with both processors busy.
TEST_F(BindingTrustTest, NobodySpeaksForAKilledProcessInTheMomentAfterItsDeath)
{
    REQUIRE_SECOND_USER();
    CpuHogs hogs;
    int accepted = 0;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("kill " + std::to_string(round));
        RawProc partner;
        ASSERT_TRUE(partner.bind("MXpart"));
        Child victim = start_peer({"bind", "MXvict"}, false);
        std::string bound = peer_line(victim);
        ASSERT_EQ(0u, bound.rfind("bound", 0)) << bound << victim.err();
        partner.request(RECEIVE, ANY);
        Child thief = start_peer({"takeover", std::to_string(field(bound, "ipc_port")), "2",
                                  std::to_string(field(bound, "p_nr")),
                                  std::to_string(field(bound, "endpoint")),
                                  std::to_string(partner.endpoint)},
                                 true);
        ASSERT_EQ("ready", peer_line(thief)) << thief.err();
        ipc_barrier();
        victim.signal(SIGKILL);
        victim.wait(2000);
        ASSERT_TRUE(thief.wait(8000).has_value());
        std::string out = thief.out();
        EXPECT_NE(std::string::npos, out.find("answer code=" + std::to_string(EBADSRCDST))) << out;
        if (out.find("answer code=" + std::to_string(SEND_ACK)) != std::string::npos)
            accepted++;
        if (!partner.silent())
            accepted++;
        EXPECT_TRUE(partner.unbind());
    }
    EXPECT_EQ(0, accepted) << "of 20 takeovers";
    RecordProperty("takeovers_accepted_of_20", accepted);
}

// A raw execve (one the runtime does not see) closes a bound process's
// sockets while its pid lives on. When the new program binds again under
// that pid, the old slot is freed as for a death: pm is told, the partner
// waiting for it is answered EBADSRCDST, and nobody else can bind its old
// IPC port in the meantime (the kernel holds it until the slot is freed).
TEST_F(BindingTrustTest, ASlotWhoseProcessLostItsSocketsToAnExecIsFreed)
{
    RawProc pm, partner;
    ASSERT_TRUE(pm.bind("pm"));
    ASSERT_TRUE(partner.bind("MXpart"));
    pm.request(RECEIVE, ANY);
    Child proc = start_peer({"bind-exec", "MXexec"}, false);
    ASSERT_TRUE(proc.wait_for_out("\nbound", 5000)) << proc.out() << proc.err();
    std::string out = proc.out();
    std::string first = out.substr(0, out.find('\n'));
    std::string second = out.substr(out.find('\n') + 1);
    int old_p_nr = static_cast<int>(field(first, "p_nr"));
    EXPECT_NE(field(first, "endpoint"), field(second, "endpoint")) << out;
    vek_msg_t report = pm.answer("PROC_DEAD of the slot left behind", 2000);
    EXPECT_EQ(PROC_DEAD, report.mnxmsg.m_type);
    EXPECT_EQ(old_p_nr, report.mnxmsg.m_u.m_m1.m1i1);
    partner.request(RECEIVE, static_cast<int>(field(first, "endpoint")));
    EXPECT_EQ(EBADSRCDST, partner.answer("a receive from the old endpoint", 2000).code);
}

// A bind whose IPC half never comes is reclaimed counted from its first
// BIND: BINDs sent again from the same socket meanwhile are refused and do
// not put the reclaim off (they come twice a second, the reclaim is due
// after 4 s: were it put off, the slot would never come free).
TEST_F(BindingTrustTest, ResentBindsDoNotPutTheReclaimOff)
{
    RawClient half;
    half.send(VEK_CTRL_PORT, make_bind(getpid(), "MXhalf"));
    vek_msg_t first = must_recv(half, "first BIND");
    ASSERT_EQ(BIND_ACK, first.code);
    vek_msg_t again{};
    for (int i = 0; i < 20; i++) {
        half.send(VEK_CTRL_PORT, make_bind(getpid(), "MXhalf"));
        again = must_recv(half, "BIND sent again");
        if (again.code == BIND_ACK)
            break;
        EXPECT_EQ(ETABLEFULL, again.code);
        usleep(500000);
    }
    EXPECT_EQ(BIND_ACK, again.code) << "the half-done bind was never reclaimed";
    EXPECT_NE(first.p_endpoint, again.p_endpoint);
}

// Between the two halves of a bind, an IPC BIND for the new endpoint from a
// socket of another user, or of another process of the same user, is
// refused before its number is looked at; the binder's own IPC BIND then
// succeeds.
TEST_F(BindingTrustTest, IpcBindOnlyFromTheControlBindersOwner)
{
    for (bool as_nobody : {false, true}) {
        if (as_nobody && !can_become_nobody())
            continue;
        SCOPED_TRACE(as_nobody ? "another user" : "another process of the same user");
        RawProc victim;
        victim.ctrl.send(VEK_CTRL_PORT, make_bind(victim.spid, "MXvict"));
        vek_msg_t ack = must_recv(victim.ctrl, "control BIND");
        ASSERT_EQ(BIND_ACK, ack.code);
        std::string got = peer_send(as_nobody, 0, "ipc", BIND, victim.spid, 1, ack.p_nr,
                                    ack.p_endpoint, 0, "MXvict");
        EXPECT_EQ(EBADSRCDST, field(got, "code")) << got;
        vek_msg_t own = make_bind(victim.spid, "MXvict", 1);
        own.p_nr = ack.p_nr;
        own.p_endpoint = ack.p_endpoint;
        victim.ipc.send(VEK_IPC_PORT, own);
        EXPECT_EQ(BIND_ACK, must_recv(victim.ipc, "the victim's own IPC BIND").code);
        victim.p_nr = ack.p_nr;
        victim.endpoint = ack.p_endpoint;
        victim.pseq = 2;
        EXPECT_TRUE(victim.unbind());
    }
}

// One control socket holds one slot: a second BIND from it is refused with
// ETABLEFULL's -2 and its first slot stays its own.
TEST_F(BindingTrustTest, OneControlSocketHoldsOneSlot)
{
    RawProc p;
    ASSERT_TRUE(p.bind("MXone"));
    p.ctrl.send(VEK_CTRL_PORT, make_bind(p.spid, "MXtwo"));
    EXPECT_EQ(ETABLEFULL, must_recv(p.ctrl, "second BIND").code);
    EXPECT_TRUE(expects_seq(p, p.pseq));
    if (!can_become_nobody())
        return;
    Child hoarder = start_peer({"binds", "5", "one"}, true);
    EXPECT_EQ(1, field(peer_line(hoarder), "accepted"));
}

// A slot starts clean: the message a previous process left pending in it
// (it unbound while blocked in a send) does not reach the next process,
// whose dump COPYOUT carries only the byte count.
TEST_F(BindingTrustTest, ANewProcessInheritsNoMessage)
{
    RawProc first, receiver;
    ASSERT_TRUE(first.bind("MXfirst"));
    ASSERT_TRUE(receiver.bind("MXrecv"));
    message secret = body(4242, 99);
    secret.m_u.m_m1.m1i2 = 0x5ec;
    first.request(SEND, receiver.endpoint, secret);  // the receiver is not receiving: blocks
    ipc_barrier();
    ASSERT_TRUE(first.unbind());
    RawProc next;
    ASSERT_TRUE(bind_until_slot(first.p_nr, [&] {
        if (!next.bind("MXnext"))
            return -1;
        if (next.p_nr != first.p_nr) {
            EXPECT_TRUE(next.unbind());
        }
        return next.p_nr;
    })) << "the same slot";
    kernel.proc().signal(SIGUSR1);
    vek_msg_t req = must_recv(next.ctrl, "COPYOUT of the dump");
    ASSERT_EQ(COPYOUT, req.code);
    message expected{};
    expected.m_u.m_m1.m1i1 = 20;
    EXPECT_EQ(0, std::memcmp(&expected, &req.mnxmsg, sizeof expected))
        << "m_type " << req.mnxmsg.m_type << " m1i2 " << req.mnxmsg.m_u.m_m1.m1i2;
}

// The system names go only to the kernel's own user: another user's BIND as
// "pm" or "init" is refused -2 with a line naming the uid, and the real pm
// still binds afterwards.
TEST_F(BindingTrustTest, AnotherUserCannotTakeASystemName)
{
    REQUIRE_SECOND_USER();
    for (const char *name : {"pm", "init", "fs"}) {
        SCOPED_TRACE(name);
        std::string got = peer_send(true, 0, "ctrl", BIND, 0, 0, 0, 0, 0, name);
        EXPECT_EQ(ETABLEFULL, field(got, "code")) << got;
    }
    EXPECT_TRUE(kernel.proc().wait_for_err("refused to user 65534", 2000));
    RawProc pm;
    EXPECT_TRUE(pm.bind("pm"));
    EXPECT_EQ(PM_PROC_NR, pm.p_nr);
    std::string got = peer_send(true, 0, "ctrl", BIND, 0, 0, 0, 0, 0, "MXuser");
    EXPECT_EQ(BIND_ACK, field(got, "code")) << "a user name is still free to all: " << got;
}

// A kernel started with extra arguments, stopped by its pid with the fixture.
class KernelWithOptions : public ::testing::Test {
protected:
    void start(std::vector<std::string> args)
    {
        std::string why;
        ASSERT_TRUE(ports_free(&why)) << why;
        args.insert(args.begin(), bin_path("vekkernel"));
        kernel = Child::spawn(args);
        ASSERT_TRUE(kernel.wait_for_out("VEKKERNEL IPC server initialized", 5000)) << kernel.err();
        ASSERT_TRUE(kernel.wait_for_err("p_name=clock", 3000));
    }
    Child kernel;
};

// --system-user 65534: that user may bind the system names too.
TEST_F(KernelWithOptions, ANamedSystemUserBindsASystemName)
{
    REQUIRE_SECOND_USER();
    start({"--system-user", "65534"});
    std::string got = peer_send(true, 0, "ctrl", BIND, 0, 0, 0, 0, 0, "pm");
    EXPECT_EQ(BIND_ACK, field(got, "code")) << got;
    EXPECT_EQ(PM_PROC_NR, field(got, "p_nr"));
}

// --max-binds-per-second 5: a user's binds beyond five in a second are
// refused -2 (20 quick binds span at most two seconds here) while another
// user still binds.
TEST_F(KernelWithOptions, AUserBindsAtMostTheRateAllowed)
{
    REQUIRE_SECOND_USER();
    start({"--max-binds-per-second", "5"});
    Child hoarder = start_peer({"binds", "20", "many"}, true);
    long accepted = field(peer_line(hoarder), "accepted");
    EXPECT_GE(accepted, 5);
    EXPECT_LE(accepted, 10);
    RawProc other_user;
    EXPECT_TRUE(other_user.bind("MXroot"));
}

// By default one user holds at most 32 of the 92 user slots: hoarding
// every slot, as one user could, leaves the others none.
TEST_F(KernelWithOptions, ByDefaultAUserLeavesTheOthersRoom)
{
    REQUIRE_SECOND_USER();
    start({});
    Child hoarder = start_peer({"binds", "92", "many"}, true);
    EXPECT_EQ(32, field(peer_line(hoarder), "accepted"));
    RawProc other_user;
    EXPECT_TRUE(other_user.bind("MXroot"));
}

// The kernel started with a per-user limit.
class SlotLimitTest : public KernelWithOptions {
protected:
    void SetUp() override { start({"--max-slots-per-user", "2"}); }
};

// --max-slots-per-user 2: a user's third binding is refused -2 while other
// users still bind; once the user's process ends its slots come back.
TEST_F(SlotLimitTest, AUserHoldsAtMostTheLimit)
{
    REQUIRE_SECOND_USER();
    Child hoarder = start_peer({"binds", "3", "many"}, true);
    EXPECT_EQ(2, field(peer_line(hoarder), "accepted"));
    RawProc other_user;
    EXPECT_TRUE(other_user.bind("MXroot"));
    hoarder.kill_and_wait();
    // The slots come back once free and past the 60 ms their user's
    // generations rest (they count against the user until then): a new
    // process of the user binds again until it holds its two.
    long accepted = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (accepted != 2 && std::chrono::steady_clock::now() < deadline) {
        Child again = start_peer({"binds", "3", "many"}, true);
        accepted = field(peer_line(again), "accepted");
    }
    EXPECT_EQ(2, accepted) << "the ended process's slots were kept";
}

}  // namespace
