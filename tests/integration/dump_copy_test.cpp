// The SIGUSR1 table dump and the container data copies against the real
// kernel, with raw clients standing in for processes and their containers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "vek_process.h"

using vektest::Kernel;
using vektest::RawClient;

namespace {

const std::string BLOCK("ABCDEFGHIJKLMNOPQRS\0", 20);  // what a container sends

class DumpCopy : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kernel.start()); }

    // Binds c on the control channel under name; the BIND_ACK.
    static vek_msg_t bind(const RawClient &c, const char *name)
    {
        vek_msg_t b = vektest::make_bind(getpid(), name);
        b.srcdst = c.fd();  // names its socket's descriptor, as the call library does
        c.send(VEK_CTRL_PORT, b);
        auto ack = c.recv(2000);
        EXPECT_TRUE(ack.has_value()) << "no answer to the BIND of " << name;
        if (!ack)
            return vek_msg_t{};
        EXPECT_EQ(ack->code, BIND_ACK) << name;
        return *ack;
    }

    // A container acknowledgement from the process bound as *who.
    static vek_msg_t ack(int code, int nbytes, const vek_msg_t &who = vek_msg_t{})
    {
        vek_msg_t m{};
        m.code = code;
        m.spid = getpid();
        m.p_nr = who.p_nr;
        m.p_endpoint = who.p_endpoint;
        m.mnxmsg.m_type = 0;
        m.mnxmsg.m_u.m_m1.m1i1 = nbytes;
        return m;
    }

    // Sends SIGUSR1 and waits for the dump's row of name.
    void dump_until_row(const std::string &name)
    {
        kernel.proc().signal(SIGUSR1);
        ASSERT_TRUE(kernel.proc().wait_for_out(" " + name + "\n", 3000)) << kernel.proc().out();
    }

    Kernel kernel;
};

// True once done() holds, tried every 50 ms for up to timeout_ms.
bool eventually(const std::function<bool()> &done, int timeout_ms)
{
    for (int waited = 0; !done(); waited += 50) {
        if (waited >= timeout_ms)
            return false;
        usleep(50 * 1000);
    }
    return true;
}

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The text after "main:sigusr1:<line>: " of every dump line in out.
std::vector<std::string> dump_lines(const std::string &out)
{
    const std::string tag = "main:sigusr1:";
    std::vector<std::string> lines;
    for (auto at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
        auto text = out.find(": ", at + tag.size());
        auto end = out.find('\n', at);
        if (text != std::string::npos && end != std::string::npos && text < end)
            lines.push_back(out.substr(text + 2, end - text - 2));
    }
    return lines;
}

// A dump row parsed and printed again in the row format: equal to the row
// only when every column has its width.
struct Row {
    int lpid, p_nr, endpoint, hello, dead, getfe, sende;
    long kseq, pseq;
    char name[9];
};

bool parse_row(const std::string &text, Row *r)
{
    if (sscanf(text.c_str(), "%d %ld %ld %d %d %d %d %d %d %8s", &r->lpid, &r->kseq, &r->pseq,
               &r->p_nr, &r->endpoint, &r->hello, &r->dead, &r->getfe, &r->sende, r->name) != 10)
        return false;
    char again[128];
    snprintf(again, sizeof again, "%05d %05ld %05ld %05d %05d %05d %04d %05d %05d %s", r->lpid,
             r->kseq, r->pseq, r->p_nr, r->endpoint, r->hello, r->dead, r->getfe, r->sende,
             r->name);
    return text == again;
}

// The rows of the last dump in out (its header first); empty when none.
std::vector<std::string> last_dump(const std::string &out)
{
    std::vector<std::string> lines = dump_lines(out);
    for (size_t i = lines.size(); i-- > 0;)
        if (lines[i].rfind("lxpid ", 0) == 0)
            return std::vector<std::string>(lines.begin() + i, lines.end());
    return {};
}

// Waits until the output holds n rows of the system task (n dumps done).
bool system_rows_reach(Kernel &kernel, int n)
{
    for (int tenths = 30; tenths > 0; --tenths) {
        if (count_of(kernel.proc().out(), " system\n") >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The system task enters its receive shortly after the kernel serves: dump
// until its row shows it waiting for ANY (the table's state, not a delay),
// and give up after a few seconds.
std::vector<std::string> dump_with_system_receiving(Kernel &kernel)
{
    std::vector<std::string> rows;
    for (int dumps = 1; dumps <= 30; ++dumps) {
        kernel.proc().signal(SIGUSR1);
        if (!system_rows_reach(kernel, dumps))
            break;
        rows = last_dump(kernel.proc().out());
        Row system{};
        if (rows.size() == 3 && parse_row(rows[2], &system) && system.getfe == ANY)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return rows;
}

}  // namespace

TEST_F(DumpCopy, DumpOfTheKernelTasksOnly)
{
    std::vector<std::string> lines = dump_with_system_receiving(kernel);
    ASSERT_EQ(lines.size(), 3u) << kernel.proc().out();
    EXPECT_EQ(lines[0], "lxpid -kseq -pseq -p_nr endpt hello dead getfe sende name");
    EXPECT_EQ(lines[1].substr(18, 11), "-0003 -0003") << lines[1];
    Row clock{}, system{};
    ASSERT_TRUE(parse_row(lines[1], &clock)) << lines[1];
    ASSERT_TRUE(parse_row(lines[2], &system)) << lines[2];
    EXPECT_EQ(std::string(clock.name), "clock");
    EXPECT_EQ(std::string(system.name), "system");
    for (const Row &r : {clock, system}) {
        EXPECT_EQ(r.lpid, kernel.proc().pid());
        EXPECT_EQ(r.endpoint, r.p_nr);
        EXPECT_EQ(r.sende, NONE);
    }
    EXPECT_EQ(clock.p_nr, CLOCK);
    EXPECT_EQ(system.p_nr, SYSTEM);
    EXPECT_EQ(clock.getfe, NONE);
    EXPECT_EQ(system.getfe, ANY);  // waiting in its receive
    EXPECT_EQ(kernel.proc().err().find("code=FF05"), std::string::npos) << "a COPYOUT went out";
}

// MX processes get a row, a fresh hello count and a COPYOUT of 20 bytes; the
// block they send back shows in the trace. Other names get only their row.
TEST_F(DumpCopy, CopyOutRoundTripWithEveryMxProcess)
{
    RawClient mx, lower;
    vek_msg_t me = bind(mx, "MX00042");
    bind(lower, "mx00043");
    dump_until_row("mx00043");

    sockaddr_in from{};
    auto raw = mx.recv_raw(2000, &from);
    ASSERT_TRUE(raw.has_value()) << "no COPYOUT request";
    ASSERT_EQ(raw->size(), size_t(VEK_MSG_SIZE));
    vek_msg_t req;
    memcpy(&req, raw->data(), sizeof req);
    EXPECT_EQ(req.code, COPYOUT);
    EXPECT_EQ(req.spid, kernel.proc().pid());
    EXPECT_EQ(req.seq, 0u);
    EXPECT_EQ(req.p_nr, SYSTEM);
    EXPECT_EQ(req.p_endpoint, SYSTEM);
    EXPECT_EQ(req.srcdst, 0);
    EXPECT_EQ(req.mnxmsg.m_u.m_m1.m1i1, 20);
    EXPECT_EQ(from.sin_addr.s_addr, inet_addr(VEK_HOST));
    EXPECT_EQ(ntohs(from.sin_port), VEK_CTRL_PORT);
    EXPECT_FALSE(lower.recv_raw(300).has_value()) << "a small-letter mx name got a request";

    vek_msg_t a = req;  // the container echoes the request with its status
    a.code = COPYOUT_ACK;
    a.spid = getpid();
    a.p_nr = me.p_nr;
    a.p_endpoint = me.p_endpoint;
    a.mnxmsg.m_type = 0;
    mx.send(VEK_CTRL_PORT, a);
    mx.send_to(VEK_CTRL_PORT, BLOCK.data(), BLOCK.size());
    EXPECT_TRUE(kernel.proc().wait_for_err("do_copyout:", 2000));
    EXPECT_TRUE(kernel.proc().wait_for_err("nbytes=20 data:ABCDEFGHIJKLMNOPQRS\n", 2000))
        << kernel.proc().err().substr(0, 4000);
}

// Between the acknowledgement and its block, a block from another socket is
// not taken for it, and a BIND that arrives meanwhile is still served.
TEST_F(DumpCopy, BlockOnlyFromTheAcknowledgingAddress)
{
    RawClient mx, intruder, late;
    vek_msg_t me = bind(mx, "MX00042");
    mx.send(VEK_CTRL_PORT, ack(COPYOUT_ACK, 20, me));
    const std::string forged("FORGEDFORGEDFORGED!\0", 20);
    intruder.send_to(VEK_CTRL_PORT, forged.data(), forged.size());
    late.send(VEK_CTRL_PORT, vektest::make_bind(getpid(), "late"));
    usleep(200 * 1000);
    mx.send_to(VEK_CTRL_PORT, BLOCK.data(), BLOCK.size());

    auto bound = late.recv(3000);
    ASSERT_TRUE(bound.has_value()) << "the BIND that arrived during the copy was lost";
    EXPECT_EQ(bound->code, BIND_ACK);
    EXPECT_TRUE(kernel.proc().wait_for_err("nbytes=20 data:ABCDEFGHIJKLMNOPQRS\n", 2000));
    EXPECT_EQ(kernel.proc().err().find("data:FORGED"), std::string::npos);
}

// Each slot awaits at most one block: acknowledgements from 80 slots of
// one user leave room for the block of one more.
TEST_F(DumpCopy, ManySlotsAwaitingBlocksLeaveRoomForAnother)
{
    std::vector<RawClient> hoard(80);
    for (const RawClient &c : hoard) {
        vek_msg_t who = bind(c, "MXhoard");
        c.send(VEK_CTRL_PORT, ack(COPYOUT_ACK, 20, who));
    }
    RawClient mx;
    vek_msg_t me = bind(mx, "MX00042");  // served after every acknowledgement before it
    mx.send(VEK_CTRL_PORT, ack(COPYOUT_ACK, 20, me));
    mx.send_to(VEK_CTRL_PORT, BLOCK.data(), BLOCK.size());
    EXPECT_TRUE(kernel.proc().wait_for_err("nbytes=20 data:ABCDEFGHIJKLMNOPQRS\n", 3000))
        << "no room left for the block";
}

// Counts outside 0..4096 are refused with an error line and no block moves;
// a COPYOUT_ACK refused so does not wait, so the BIND that follows it from
// the same socket is served as a BIND, not swallowed as a block.
TEST_F(DumpCopy, ByteCountOutOfRangeMovesNoBlock)
{
    struct Case {
        int code;
        int nbytes;
        const char *line;
    };
    const Case cases[] = {
        {COPYIN_ACK, 4097, "COPYIN ERROR nbytes = 4097\n"},
        {COPYIN_ACK, -1, "COPYIN ERROR nbytes = -1\n"},
        {COPYOUT_ACK, 4097, "COPYOUT ERROR nbytes = 4097\n"},
        {COPYOUT_ACK, -1, "COPYOUT ERROR nbytes = -1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        RawClient client;
        vek_msg_t me = bind(client, "MX00043");
        client.send(VEK_CTRL_PORT, ack(c.code, c.nbytes, me));
        // A second BIND from the socket: refused (it holds a slot), but its
        // answer comes after the acknowledgement was served.
        client.send(VEK_CTRL_PORT, vektest::make_bind(getpid(), "after"));
        auto first = client.recv_raw(1000);
        ASSERT_TRUE(first.has_value());
        ASSERT_EQ(first->size(), size_t(VEK_MSG_SIZE)) << "a block was sent";
        vek_msg_t m;
        memcpy(&m, first->data(), sizeof m);
        EXPECT_EQ(m.code, ETABLEFULL);
        EXPECT_NE(kernel.proc().err().find(c.line), std::string::npos);
    }
}

// A COPYIN_ACK from a process's own control socket is served with the test
// digits cut or zero-padded to the count.
TEST_F(DumpCopy, CopyInSendsTheDigitsToTheAcknowledger)
{
    struct Case {
        int nbytes;
        std::string block;
    };
    const Case cases[] = {
        {5, "12345"},
        {25, std::string("1234567890123456789") + std::string(6, '\0')},
        {0, ""},
        {4096, std::string("1234567890123456789") + std::string(4096 - 19, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nbytes);
        RawClient client;
        vek_msg_t me = bind(client, "MX00044");
        client.send(VEK_CTRL_PORT, ack(COPYIN_ACK, c.nbytes, me));
        auto block = client.recv_raw(2000);
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(*block, c.block);
    }
}

// The control loop never waits for a block: with three acknowledged blocks
// outstanding a BIND is answered at once, a late block is still taken from
// its acknowledger, and each block that never comes is an error line when
// its 2 s are up.
TEST_F(DumpCopy, ControlLoopServesOthersWhileBlocksAreAwaited)
{
    RawClient silent[3], other;
    for (int i = 0; i < 3; i++) {
        std::string name = "MX0004" + std::to_string(i);
        silent[i].send(VEK_CTRL_PORT, ack(COPYOUT_ACK, 20, bind(silent[i], name.c_str())));
    }
    ASSERT_TRUE(kernel.proc().wait_for_out("COPYOUT ACK received", 2000));
    other.send(VEK_CTRL_PORT, vektest::make_bind(getpid(), "waiting"));
    auto bound = other.recv(1000);
    ASSERT_TRUE(bound.has_value()) << "the control loop waits for the blocks";
    EXPECT_EQ(bound->code, BIND_ACK);
    silent[0].send_to(VEK_CTRL_PORT, BLOCK.data(), BLOCK.size());
    EXPECT_TRUE(kernel.proc().wait_for_err("nbytes=20 data:ABCDEFGHIJKLMNOPQRS\n", 2000));
    ASSERT_TRUE(kernel.proc().wait_for_err("no block within", 4000));
    EXPECT_TRUE(eventually([&] { return count_of(kernel.proc().err(), "no block within") == 2; },
                                  2000))
        << "one error line per block that never came";
    EXPECT_NE(kernel.proc().err().find("ERROR main:do_copyout:"), std::string::npos);
}

// A process whose bind timed out before its late BIND_ACK came never sends
// the IPC half: the kernel frees the slot instead of keeping it bound until
// the liveness passes find it dead.
TEST_F(DumpCopy, BindNeverCompletedIsReclaimed)
{
    RawClient gave_up;
    bind(gave_up, "late");
    bool gone = eventually(
        [&] {
            size_t dumps = count_of(kernel.proc().out(), "lxpid -kseq");
            kernel.proc().signal(SIGUSR1);
            if (!eventually([&] { return count_of(kernel.proc().out(), "lxpid -kseq") > int(dumps); },
                                   2000))
                return false;
            std::vector<std::string> lines = dump_lines(kernel.proc().out());
            size_t last = 0;
            for (size_t i = 0; i < lines.size(); i++)
                if (lines[i].rfind("lxpid", 0) == 0)
                    last = i;
            for (size_t i = last; i < lines.size(); i++)
                if (lines[i].size() > 5 && lines[i].substr(lines[i].size() - 5) == " late")
                    return false;
            return true;
        },
        10000);
    EXPECT_TRUE(gone) << "the slot of a bind never completed stays bound";
}

// Sends n HELLO_ACKs naming nobody to the control channel, as fast as it can.
void flood(int n)
{
    RawClient f;
    vek_msg_t junk{};
    junk.code = HELLO_ACK;
    junk.p_endpoint = NONE;
    for (int i = 0; i < n; ++i)
        f.send(VEK_CTRL_PORT, junk);
}

// A dump while a thousand datagrams arrive leaves the control channel
// serving binds.
TEST_F(DumpCopy, DumpDuringFloodKeepsServingBinds)
{
    RawClient mx, after;
    bind(mx, "MX00042");
    std::thread flooder(flood, 1000);
    kernel.proc().signal(SIGUSR1);
    auto req = mx.recv(3000);
    flooder.join();
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->code, COPYOUT);

    // A BIND sent while the flood still fills the socket may be lost on the
    // way, as any datagram; the channel must answer one of a few.
    std::optional<vek_msg_t> bound;
    for (int attempt = 0; attempt < 5 && !bound; ++attempt) {
        after.send(VEK_CTRL_PORT, vektest::make_bind(getpid(), "after"));
        bound = after.recv(2000);
    }
    ASSERT_TRUE(bound.has_value()) << "the control channel stopped serving";
    EXPECT_EQ(bound->code, BIND_ACK);
}

// A flood while a block is awaited is served as it comes; a bind sent after
// it is answered before the block comes, and the block is still taken from
// its acknowledger.
TEST_F(DumpCopy, FloodDuringCopyStillTakesTheBlock)
{
    RawClient mx, after;
    vek_msg_t me = bind(mx, "MX00042");
    mx.send(VEK_CTRL_PORT, ack(COPYOUT_ACK, 20, me));
    ASSERT_TRUE(kernel.proc().wait_for_out("COPYOUT ACK received", 2000));
    flood(1000);
    // A BIND sent while the flood still fills the socket may be lost on the
    // way, as any datagram; the channel must answer one of a few.
    std::optional<vek_msg_t> bound;
    for (int attempt = 0; attempt < 5 && !bound; ++attempt) {
        after.send(VEK_CTRL_PORT, vektest::make_bind(getpid(), "after"));
        bound = after.recv(300);
    }
    ASSERT_TRUE(bound.has_value()) << "the control channel stopped serving";
    EXPECT_EQ(bound->code, BIND_ACK);
    EXPECT_GE(count_of(kernel.proc().out(), "HELLO ACK received"), 64) << "the flood was not served";
    mx.send_to(VEK_CTRL_PORT, BLOCK.data(), BLOCK.size());
    EXPECT_TRUE(kernel.proc().wait_for_err("nbytes=20 data:ABCDEFGHIJKLMNOPQRS\n", 2000));
}
