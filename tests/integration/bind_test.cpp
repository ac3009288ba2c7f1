// Binding and unbinding against the real kernel: the answers' fields,
// sequence numbers and endpoint generations, the control channel's
// refusals, and how the kernel treats datagrams of the wrong length.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "raw_proc.h"
#include "vek/kcall.h"
#include "vek_process.h"

using namespace vektest;

namespace {

class BindTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kernel.start()); }
    Kernel kernel;
};

// A process descriptor bound through the call library.
struct KcallProc {
    vek_proc_t me{};
    explicit KcallProc(const char *name)
    {
        EXPECT_EQ(0, ipc_open(&me));
        me.p_pid = getpid();
        std::memcpy(me.p_name, name, strnlen(name, VEK_NAME_LEN));
    }
    ~KcallProc() { ipc_close(&me); }
};

// A second kernel finds the ports taken: it says so and ends at once,
// without serving.
TEST_F(BindTest, KernelThatCannotBindItsPortsExits)
{
    Child second = Child::spawn({bin_path("vekkernel")});
    auto status = second.wait(5000);
    ASSERT_TRUE(status.has_value()) << "the second kernel keeps running";
    EXPECT_NE(0, exit_code(*status));
    EXPECT_NE(std::string::npos, second.err().find("Control socket bind rcode=-1"));
    EXPECT_EQ(std::string::npos, second.out().find("VEKKERNEL IPC server initialized"));
}

TEST_F(BindTest, RawBindAnswersCarryTheSlotEndpointAndNumbers)
{
    RawClient ctrl, ipc;
    vek_msg_t b = make_bind(getpid(), "MX04321");
    b.srcdst = 77;  // goes back as it came
    ctrl.send(VEK_CTRL_PORT, b);
    vek_msg_t a = must_recv(ctrl, "control BIND");
    EXPECT_EQ(BIND_ACK, a.code);
    EXPECT_EQ(kernel.proc().pid(), a.spid);
    EXPECT_EQ(0u, a.seq);
    EXPECT_EQ(8, a.p_nr);
    EXPECT_EQ(GEN_SIZE + 8, a.p_endpoint);
    EXPECT_EQ(77, a.srcdst);
    EXPECT_EQ(0, std::strncmp("MX04321", a.mnxmsg.m_u.m_m3.m3ca1, 8));

    vek_msg_t s = make_bind(getpid(), "MX04321", 1);
    s.p_nr = 8;
    s.p_endpoint = a.p_endpoint;
    ipc.send(VEK_IPC_PORT, s);
    vek_msg_t i = must_recv(ipc, "IPC BIND");
    EXPECT_EQ(BIND_ACK, i.code);
    EXPECT_EQ(1u, i.seq);
    EXPECT_EQ(SYSTEM, i.p_nr);
    EXPECT_EQ(GEN_SIZE + 8, i.p_endpoint);
    EXPECT_EQ(kernel.proc().pid(), i.spid);
}

TEST_F(BindTest, KcallBindUnbindAndRebindTakeTheNextGeneration)
{
    for (int gen = 1; gen <= 3; gen++) {
        // Slot 8 again: it rests for 60 ms after each generation began.
        int32_t endpoint = 0;
        uint32_t pseq = 0;
        EXPECT_TRUE(bind_until_slot(8, [&] {
            KcallProc p("MX00042");
            if (mnx_bind(&p.me) != 0)
                return -1;
            endpoint = p.me.p_endpoint;
            pseq = p.me.pseq;
            int nr = p.me.p_nr;
            EXPECT_EQ(0, mnx_unbind(&p.me));
            return nr;
        })) << "generation " << gen;
        EXPECT_EQ(gen * GEN_SIZE + 8, endpoint);
        EXPECT_EQ(2u, pseq);
    }
    // A system name takes its own slot, whose endpoint never changes.
    KcallProc pm("pm");
    ASSERT_EQ(0, mnx_bind(&pm.me));
    EXPECT_EQ(0, pm.me.p_nr);
    EXPECT_EQ(0, pm.me.p_endpoint);
}

TEST_F(BindTest, UnbindIsAnsweredWithItsOwnSequenceNumber)
{
    RawProc p;
    ASSERT_TRUE(p.bind("MX00001"));
    vek_msg_t u{};
    u.code = UNBIND;
    u.seq = 1234;
    u.p_nr = p.p_nr;
    u.p_endpoint = p.endpoint;
    p.ctrl.send(VEK_CTRL_PORT, u);
    vek_msg_t a = must_recv(p.ctrl, "UNBIND");
    EXPECT_EQ(UNBIND_ACK, a.code);
    EXPECT_EQ(1234u, a.seq);
    EXPECT_EQ(p.p_nr, a.p_nr);
    // The slot is free: its IPC requests are refused, not served.
    p.request(SEND, SYSTEM);
    EXPECT_EQ(EBADSRCDST, p.answer("request of a freed slot").code);
}

// Every refusal on the control channel sends the request back with only
// code and spid changed, and leaves the table as it was.
TEST_F(BindTest, ControlChannelRefusals)
{
    RawProc owner;
    ASSERT_TRUE(owner.bind("MX00002"));  // slot 8
    RawClient stranger;
    RawClient system1;
    system1.send(VEK_CTRL_PORT, make_bind(getpid(), "system"));  // the kernel's own task holds it
    struct Case {
        const char *what;
        const RawClient *from;
        vek_msg_t req;
        int want;
    };
    auto unbind_of = [](int p_nr) {
        vek_msg_t u{};
        u.code = UNBIND;
        u.seq = 9;
        u.p_nr = p_nr;
        return u;
    };
    auto code_only = [](int code) {
        vek_msg_t m{};
        m.code = code;
        m.seq = 5;
        m.p_nr = 3;
        m.p_endpoint = 4;
        m.srcdst = 6;
        m.mnxmsg.m_type = 99;
        return m;
    };
    Case cases[] = {
        {"BIND with seq 1", &stranger, make_bind(1, "MX00003", 1), EBADSEQ},
        {"second system", &stranger, make_bind(getpid(), "system"), ETABLEFULL},
        {"UNBIND from a wrong address", &stranger, unbind_of(8), EBADSRCDST},
        {"UNBIND of p_nr 100", &owner.ctrl, unbind_of(100), EBADSRCDST},
        {"UNBIND of p_nr -5", &owner.ctrl, unbind_of(-5), EBADSRCDST},
        {"HELLO", &stranger, code_only(HELLO), EBADREQUEST},
        {"BIND_ACK", &stranger, code_only(BIND_ACK), EBADREQUEST},
        {"code 7", &stranger, code_only(7), EBADREQUEST},
        {"COPYIN", &stranger, code_only(COPYIN), EBADREQUEST},
    };
    EXPECT_EQ(ETABLEFULL, must_recv(system1, "first system").code);
    for (Case &c : cases) {
        c.from->send(VEK_CTRL_PORT, c.req);
        vek_msg_t a = must_recv(*c.from, c.what);
        vek_msg_t want = c.req;
        want.code = c.want;
        want.spid = kernel.proc().pid();
        EXPECT_EQ(0, std::memcmp(&want, &a, sizeof a)) << c.what << ": answer code " << a.code;
    }
    // Nothing changed: the owner still holds slot 8, the next bind gets 9.
    RawProc next;
    ASSERT_TRUE(next.bind("MX00004"));
    EXPECT_EQ(9, next.p_nr);
    EXPECT_EQ(GEN_SIZE + 9, next.endpoint);
    EXPECT_TRUE(owner.unbind());
}

TEST_F(BindTest, TableFullAfterAllUserSlots)
{
    // One control socket holds one slot: a socket per binding.
    std::vector<RawClient> fill(NR_PROCS - FIRST_USER_NR);
    for (int i = FIRST_USER_NR; i < NR_PROCS; i++) {
        const RawClient &c = fill[size_t(i - FIRST_USER_NR)];
        vek_msg_t b = make_bind(getpid(), "MXfill");
        b.srcdst = c.fd();  // the descriptor the check reads first, as the call library names it
        c.send(VEK_CTRL_PORT, b);
        vek_msg_t a = must_recv(c, "filling bind");
        ASSERT_EQ(BIND_ACK, a.code);
        ASSERT_EQ(i, a.p_nr);
    }
    RawClient c;
    vek_msg_t full = make_bind(getpid(), "MXlast");
    full.srcdst = c.fd();
    c.send(VEK_CTRL_PORT, full);
    vek_msg_t a = must_recv(c, "bind into a full table");
    EXPECT_EQ(ETABLEFULL, a.code);
    EXPECT_EQ(0, a.p_nr);
    EXPECT_EQ(0, a.p_endpoint);
    EXPECT_TRUE(kernel.proc().wait_for_err("Process slots FULL: 100", 2000));
    EXPECT_TRUE(kernel.proc().wait_for_out("Process table full: code=-2", 2000));
}

// A short datagram is dropped whole, never served with bytes of an earlier
// one; a longer one is served as its first 60 bytes. Both channels.
TEST_F(BindTest, DatagramsOfTheWrongLength)
{
    for (int port : {VEK_CTRL_PORT, VEK_IPC_PORT}) {
        RawClient c;
        vek_msg_t full{};
        full.code = 7;
        full.seq = 11;
        full.srcdst = 12;
        full.mnxmsg.m_type = 13;
        c.send(port, full);
        vek_msg_t a = must_recv(c, "full datagram");
        EXPECT_EQ(EBADREQUEST, a.code);

        // The first 20 bytes of a first BIND: served with the rest of the
        // earlier datagram, it would bind a slot.
        vek_msg_t b = make_bind(1, "MXshort");
        c.send_to(port, &b, 20);
        EXPECT_FALSE(c.recv(300).has_value()) << "short datagram answered on port " << port;

        char longer[100];
        std::memset(longer, 0x5A, sizeof longer);
        std::memcpy(longer, &full, sizeof full);
        c.send_to(port, longer, sizeof longer);
        auto raw = c.recv_raw(2000);
        ASSERT_TRUE(raw.has_value());
        ASSERT_EQ(size_t(VEK_MSG_SIZE), raw->size());
        vek_msg_t l;
        std::memcpy(&l, raw->data(), sizeof l);
        EXPECT_EQ(EBADREQUEST, l.code);
        EXPECT_EQ(11u, l.seq);
        EXPECT_EQ(13, l.mnxmsg.m_type);
    }
    EXPECT_TRUE(kernel.proc().wait_for_err("short datagram dropped: bytes=20", 2000));
    // The short BIND took no slot.
    RawProc p;
    ASSERT_TRUE(p.bind("MX00005"));
    EXPECT_EQ(8, p.p_nr);
}

}  // namespace
