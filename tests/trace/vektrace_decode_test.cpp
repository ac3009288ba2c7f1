// The tracer's decoding, datagram by datagram: the record's layout, the
// endpoint arithmetic, names learned from binds, data blocks recognised after
// the acknowledgement that announced them, and the frames around a datagram.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "vek/vekminix.h"
#include "vekdecode.h"
#include "vekflow.h"
#include "vekmermaid.h"
#include "vekpacket.h"
#include "vekpairs.h"
#include "vekpcapng.h"

using namespace vektrace;

namespace {

constexpr uint32_t kKernelIp = 0x7F0000DE;  // the test's own spelling of VEK_HOST
constexpr uint32_t kHost = 0x7F000001;
const Address kCtl{kKernelIp, VEK_CTRL_PORT};
const Address kIpc{kKernelIp, VEK_IPC_PORT};
// A process has one socket per channel, so the tracer must join two ports to one process. Port
// 50001 is also the source port that ipv4_udp() writes.
const Address kProcCtl{kHost, 50001};
const Address kProcIpc{kHost, 50002};
// Slot 8 in generation 1. The expected lines show it as 35547, which makes GEN_SIZE 35539.
constexpr int32_t kEp = GEN_SIZE + 8;

std::vector<uint8_t> bytes_of(const vek_msg_t &m) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&m);
    return {b, b + sizeof m};
}

// Builds a record with every unset field zero and seq 7, which is why most expected lines end in
// "seq 7". The name and m1i1 can be set together: they lie at bytes 44 and 32 of the union.
std::vector<uint8_t> record(int32_t code, int32_t ep = 0, int32_t srcdst = 0, int32_t m_type = 0,
                            int32_t m1i1 = 0, const char *name = nullptr) {
    vek_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.code = code;
    m.seq = 7;
    m.p_endpoint = ep;
    m.srcdst = srcdst;
    m.mnxmsg.m_type = m_type;
    m.mnxmsg.m_u.m_m1.m1i1 = m1i1;
    if (name) std::memcpy(m.mnxmsg.m_u.m_m3.m3ca1, name, strnlen(name, VEK_NAME_LEN));
    return bytes_of(m);
}

// Seq lies at byte 8. The record is taken by value, so the caller's copy keeps its own seq.
std::vector<uint8_t> with_seq(std::vector<uint8_t> r, uint32_t seq) {
    std::memcpy(&r[8], &seq, 4);
    return r;
}

// Feeds one datagram to the tracer and returns its line ("" when ignored).
struct Tracer {
    TraceState state;
    // The clock starts away from zero, so a relative time of 0 shows that the tracer subtracted
    // the first event's time.
    double now = 100;
    std::vector<Event> events;

    // An ignored datagram still moves the clock but adds nothing to events.
    std::optional<Event> feed(Address src, Address dst, const std::vector<uint8_t> &payload, double dt = 0.001) {
        now += dt;
        auto e = trace_datagram(state, {now, src, dst, payload});
        if (e) events.push_back(*e);
        return e;
    }
    // The line without its time column.
    std::string line(Address src, Address dst, const std::vector<uint8_t> &payload, double dt = 0.001) {
        auto e = feed(src, dst, payload, dt);
        // The relative time column is 12 characters wide, as in "   0.000000 ", so the rest starts
        // at the channel.
        return e ? format_line(*e).substr(12) : "";
    }
    // A program named MX00042 bound at slot 8 on both channels.
    void bind_program() {
        // The order matters: the BIND gives the name, its acknowledgement the endpoint, and the
        // second BIND carries that endpoint from the IPC socket, which ties both sockets to one
        // process.
        feed(kProcCtl, kCtl, record(BIND, 0, 0, 0, 0, "MX00042"));
        // Byte 12 is the low byte of p_nr, so the acknowledgement reports slot 8.
        feed(kCtl, kProcCtl, [] { auto r = record(BIND_ACK, kEp); r[12] = 8; return r; }());
        feed(kProcIpc, kIpc, record(BIND, kEp, 0, 0, 0, "MX00042"));
        feed(kIpc, kProcIpc, record(BIND_ACK, kEp));
    }
};

}  // namespace

TEST(Record, FieldsAreReadAtTheirWireOffsets) {
    std::vector<uint8_t> b(VEK_MSG_SIZE, 0);
    auto put = [&](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
    put(0, uint32_t(EBADSRCDST));
    put(4, 1234);
    put(8, 0xFFFFFFF0u);
    put(12, uint32_t(-3));
    put(16, kEp);
    put(20, ANY);
    put(24, 11);
    put(28, 0x1001);
    put(32, 4096);  // m1i1
    // Ten letters are written where the name holds eight, so "IJ" must not show up in it.
    std::memcpy(&b[44], "ABCDEFGHIJ", 10);
    auto r = parse_record(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, EBADSRCDST);
    EXPECT_EQ(r->spid, 1234);
    EXPECT_EQ(r->seq, 0xFFFFFFF0u);
    EXPECT_EQ(r->p_nr, -3);
    EXPECT_EQ(r->p_endpoint, kEp);
    EXPECT_EQ(r->srcdst, ANY);
    EXPECT_EQ(r->m_source, 11);
    EXPECT_EQ(r->m_type, 0x1001);
    EXPECT_EQ(copy_count(*r), 4096);
    EXPECT_EQ(bind_name(*r), "ABCDEFGH");  // at most 8 bytes, no terminator needed
    // Byte 48 falls inside the name at bytes 44 to 51. This write destroys the second half of the
    // name, so the name has to be checked before it.
    put(48, 10);  // m2l2 shares its bytes with m3ca1
    EXPECT_EQ(notify_time(*parse_record(b)), 10);

    // One byte short of a whole record, so nothing may be parsed.
    EXPECT_FALSE(parse_record(std::span(b).first(59)));
    b.resize(70, 0xEE);
    EXPECT_EQ(parse_record(b)->code, EBADSRCDST);  // a long one is read as its first 60 bytes
}

TEST(Record, BindNameStopsAtZeroAndEscapesOutsideBytes) {
    Record r;
    std::memcpy(r.m3ca1, "pm\0junk", 7);
    EXPECT_EQ(bind_name(r), "pm");
    // The quote is escaped as well, since names are printed between quotes. The zero at byte 5
    // ends the name before the "k" that the first copy left at byte 6.
    std::memcpy(r.m3ca1, "a\"b\n\xff\0", 6);
    EXPECT_EQ(bind_name(r), "a\\x22b\\x0a\\xff");
}

// The slot is (endpoint + 4) % GEN_SIZE - 4, so that slots down to -4 fit. With GEN_SIZE 35539,
// endpoint 35534 is slot 35534 of generation 0, and 35535 is slot -4 of generation 1. For the
// largest int32 the sum needs 64 bits: 2147483651 is 60426 * 35539 + 4037, giving generation 60426
// and slot 4033.
TEST(Endpoint, SlotAndGeneration) {
    struct Case {
        int32_t endpoint, slot, generation;
    } cases[] = {
        {-4, -4, 0}, {-3, -3, 0}, {0, 0, 0}, {7, 7, 0},
        {GEN_SIZE + 8, 8, 1}, {2 * GEN_SIZE + 8, 8, 2}, {GEN_SIZE - 5, GEN_SIZE - 5, 0}, {GEN_SIZE - 4, -4, 1},
        {MAX_GEN * GEN_SIZE + 99, 99, MAX_GEN},
        {std::numeric_limits<int32_t>::max(), (int32_t)((int64_t(INT32_MAX) + 4) % GEN_SIZE - 4),
         (int32_t)((int64_t(INT32_MAX) + 4) / GEN_SIZE)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(endpoint_slot(c.endpoint), c.slot) << c.endpoint;
        EXPECT_EQ(endpoint_generation(c.endpoint), c.generation) << c.endpoint;
    }
    // The two special endpoints print as words, while -2, a real system slot, stays a number.
    EXPECT_EQ(endpoint_text(ANY), "ANY");
    EXPECT_EQ(endpoint_text(NONE), "NONE");
    EXPECT_EQ(endpoint_text(-2), "-2");
}

TEST(Code, NamesAndParsing) {
    EXPECT_STREQ(code_name(SENDREC), "SENDREC");
    EXPECT_STREQ(code_name(COPYOUT_ACK), "COPYOUT_ACK");
    EXPECT_STREQ(code_name(-2), "ETABLEFULL");
    EXPECT_STREQ(code_name(EBADREQUEST), "EBADREQUEST");
    // An unknown code has no name, so callers must be ready for a null pointer.
    EXPECT_EQ(code_name(0x1234), nullptr);
    // Text may be a name in any case, a hexadecimal number or a negative decimal one. A near miss
    // such as "SEND_" is refused rather than matched by its beginning.
    EXPECT_EQ(code_from_text("sendrec"), SENDREC);
    EXPECT_EQ(code_from_text("0xff01"), BIND);
    EXPECT_EQ(code_from_text("-34"), EBADSEQ);
    EXPECT_EQ(code_from_text("SEND_"), std::nullopt);
    EXPECT_EQ(code_from_text(""), std::nullopt);
}

TEST(Flow, NamesComeFromTheBindsAndTheirAcknowledgements) {
    Tracer t;
    // No endpoint is known yet, so the line has the name without a slot; from the acknowledgement
    // on it reads MX00042(8).
    EXPECT_EQ(t.line(kProcCtl, kCtl, record(BIND, 0, 0, 0, 0, "MX00042")),
              "ctl MX00042 BIND name \"MX00042\" pid 0 seq 7");
    auto ack = record(BIND_ACK, kEp);
    ack[12] = 8;
    EXPECT_EQ(t.line(kCtl, kProcCtl, ack), "ctl kernel → MX00042(8) BIND_ACK p_nr 8 endpoint 35547 seq 7");
    t.feed(kProcIpc, kIpc, record(BIND, kEp, 0, 0, 0, "MX00042"));
    // This acknowledgement leaves p_nr at 0, yet the lines after it must still say slot 8.
    t.feed(kIpc, kProcIpc, record(BIND_ACK, kEp));
    EXPECT_EQ(t.line(kProcIpc, kIpc, record(SENDREC, kEp, 0, MNX_GETPID)), "ipc MX00042(8) SENDREC→ 0(0) m_type 20 seq 7");
    // Kernel answers name the process by the socket they go to, whatever p_endpoint says.
    auto reply = record(RECEIVE_ACK, 0, 0, 1);
    std::memset(&reply[24], 0, 4);
    EXPECT_EQ(t.line(kIpc, kProcIpc, reply), "ipc kernel → MX00042(8) RECEIVE_ACK m_type 1 from 0(0) seq 7");
    EXPECT_EQ(t.line(kProcIpc, kIpc, record(RECEIVE, kEp, ANY)), "ipc MX00042(8) RECEIVE← ANY seq 7");
}

TEST(Flow, EveryCodeThatNamesADestinationShowsAndMatchesIt) {
    // From the protocol table: SEND, SENDREC, NOTIFY and SENDNB.
    std::vector<int32_t> sends;
    // Scans the code range instead of listing the four codes, so a sending code added to the table
    // fails the count below rather than going untested.
    for (int32_t c = -200; c <= 0xFFFF; ++c)
        if (const CodeInfo *i = code_info(c); i && i->partner == Partner::TO_SRCDST) sends.push_back(c);
    ASSERT_EQ(sends.size(), 4u);
    for (int32_t code : sends) {
        // A fresh tracer for each code keeps one request from influencing the next.
        Tracer t;
        t.bind_program();
        auto e = t.feed(kProcIpc, kIpc, record(code, kEp, SYSTEM, 7));
        EXPECT_EQ(format_line(*e).substr(12), std::string("ipc MX00042(8) ") + code_name(code) + "→ -2(-2) m_type 7 seq 7");
        EXPECT_TRUE(matches_process(*e, "-2")) << code_name(code);
    }
}

TEST(Flow, UnknownSocketsAndStrangersAreShownByAddress) {
    Tracer t;
    // Started after the binds: the kernel's answer has only its address to go by.
    EXPECT_EQ(t.line(kIpc, kProcIpc, record(SEND_ACK)), "ipc kernel → 127.0.0.1:50002 SEND_ACK seq 7");
    t.bind_program();
    // Another socket claiming the program's endpoint is not the program.
    EXPECT_EQ(t.line({kHost, 50009}, kIpc, record(SEND, kEp, 0, 3)),
              "ipc 127.0.0.1:50009 SEND→ 0(0) m_type 3 seq 7 (p_endpoint 35547)");
    // A refused first BIND teaches nothing.
    Address late{kHost, 50010};
    t.feed(late, kCtl, record(BIND, 0, 0, 0, 0, "late"));
    EXPECT_EQ(t.line(kCtl, late, record(ETABLEFULL)), "ctl kernel → late ETABLEFULL (no free slot) seq 7");
    // The refusal itself could still be labelled with the name from the pending BIND. Once that is
    // answered, nothing but the address is left.
    EXPECT_EQ(t.line(kCtl, late, record(HELLO)), "ctl kernel → 127.0.0.1:50010 HELLO");
    // After UNBIND_ACK the sockets are forgotten: they may be reused by another process.
    t.feed(kProcCtl, kCtl, record(UNBIND, kEp));
    // The acknowledgement still carries the process name; the sockets are forgotten after this
    // line has been made, not before.
    EXPECT_EQ(t.line(kCtl, kProcCtl, record(UNBIND_ACK, kEp)), "ctl kernel → MX00042(8) UNBIND_ACK seq 7");
    EXPECT_EQ(t.line(kCtl, kProcCtl, record(HELLO)), "ctl kernel → 127.0.0.1:50001 HELLO");
}

TEST(Flow, ProcessBoundBeforeTheTraceIsLearnedFromItsRequests) {
    Tracer t;
    // No bind was seen, so the endpoint the sender claims is accepted and stands in for the name.
    // In the test before this one the same claim was refused, because the endpoint already
    // belonged to a known socket.
    EXPECT_EQ(t.line(kProcIpc, kIpc, record(SEND, kEp, 0, 3)), "ipc 35547(8) SEND→ 0(0) m_type 3 seq 7");
    EXPECT_EQ(t.line(kIpc, kProcIpc, record(SEND_ACK)), "ipc kernel → 35547(8) SEND_ACK seq 7");
    // Its control socket is another socket of the same process, not a stranger.
    EXPECT_EQ(t.line(kProcCtl, kCtl, record(HELLO_ACK, kEp)), "ctl 35547(8) HELLO_ACK");
    EXPECT_EQ(t.line(kCtl, kProcCtl, record(HELLO)), "ctl kernel → 35547(8) HELLO");
}

TEST(Flow, NotificationShowsNotifierAndTimeStamp) {
    Tracer t;
    // p_endpoint and srcdst both hold SYSTEM (-2) while m_source is set to CLOCK (-3), so the
    // expected "from -3" can come from m_source alone.
    auto n = record(RECEIVE_ACK, SYSTEM, SYSTEM, NOTIFY_MESSAGE + 1);
    int32_t clock = CLOCK, uptime = 30;
    std::memcpy(&n[24], &clock, 4);
    // The time stamp sits at byte 48, inside the bytes that a BIND uses for its name.
    std::memcpy(&n[48], &uptime, 4);
    EXPECT_EQ(t.line(kIpc, kProcIpc, n),
              "ipc kernel → 127.0.0.1:50002 RECEIVE_ACK notify from -3(-3) m_type 0x1001 time 30 seq 7");
    EXPECT_EQ(notifier_nr(*parse_record(n)), CLOCK);
}

// The cases every language's is_notification is held to (the Python
// package's tests read the same file).
TEST(Record, NotificationTypeMustMatchTheNotifiersSlot) {
    std::ifstream cases(VEK_NOTIFICATION_CASES);
    ASSERT_TRUE(cases) << VEK_NOTIFICATION_CASES;
    int seen = 0;
    for (std::string line; std::getline(cases, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string code, m_source, m_type, expected;
        words >> code >> m_source >> m_type >> expected;
        Record r;
        // An unknown code name becomes 0, which the assertion below turns into a failure showing
        // the bad line.
        r.code = code_from_text(code).value_or(0);
        // Base 0 lets the file write numbers in decimal or with 0x.
        r.m_source = int32_t(std::stol(m_source, nullptr, 0));
        r.m_type = int32_t(std::stol(m_type, nullptr, 0));
        ASSERT_NE(r.code, 0) << line;
        EXPECT_EQ(is_notification(r), expected == "yes") << line;
        ++seen;
    }
    // Without this check, a file holding nothing but comments would pass.
    EXPECT_GT(seen, 0);
}

TEST(Flow, DataBlocksFollowTheAcknowledgementThatAnnouncedThem) {
    // A block has no header of its own, so the tracer must judge it by what came before: the
    // acknowledgement's status and n, the direction, the length and the time elapsed.
    struct Case {
        const char *what;
        int32_t ack, status, n;
        bool from_process;  // where the block travels
        size_t len;
        double delay;
        Kind kind;
        bool error;
    } cases[] = {
        {"COPYOUT block", COPYOUT_ACK, 0, 5, true, 5, 0.01, Kind::Block, false},
        {"COPYIN block", COPYIN_ACK, 0, 5, false, 5, 0.01, Kind::Block, false},
        {"empty block", COPYOUT_ACK, 0, 0, true, 0, 0.01, Kind::Block, false},
        {"60-byte block is not a record", COPYOUT_ACK, 0, 60, true, 60, 0.01, Kind::Block, false},
        {"block shorter than n", COPYOUT_ACK, 0, 8, true, 5, 0.01, Kind::Block, true},
        {"refused: no block follows", COPYOUT_ACK, 22, 5, true, 5, 0.01, Kind::Malformed, true},
        {"too late for the kernel", COPYOUT_ACK, 0, 5, true, 5, 2.5, Kind::Malformed, true},
        {"block in the wrong direction", COPYOUT_ACK, 0, 5, false, 5, 0.01, Kind::Malformed, true},
    };
    for (const Case &c : cases) {
        Tracer t;
        t.bind_program();
        // The acknowledgement carries the status in m_type and the length in m1i1. It travels from
        // the program to the kernel for both kinds of copy; just the block's direction differs.
        t.feed(kProcCtl, kCtl, record(c.ack, kEp, 0, c.status, c.n));
        std::vector<uint8_t> block(c.len, 'x');
        auto e = c.from_process ? t.feed(kProcCtl, kCtl, block, c.delay) : t.feed(kCtl, kProcCtl, block, c.delay);
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(e->kind, c.kind) << c.what;
        EXPECT_EQ(e->error, c.error) << c.what;
        // A block is credited to the program even when the kernel sends it, and even when it is
        // judged malformed.
        EXPECT_EQ(e->process, "MX00042(8)") << c.what;
    }
}

TEST(Flow, BlockLineShowsDirectionAndBoundedPreview) {
    Tracer t;
    t.bind_program();
    t.feed(kProcCtl, kCtl, record(COPYOUT_ACK, kEp, 0, 0, 20));
    std::vector<uint8_t> block(20, 'a');
    // A zero byte must appear as an escape in the preview. The 20 bytes are more than it holds, so
    // the quoted text is cut and followed by dots.
    block[0] = 0;
    EXPECT_EQ(t.line(kProcCtl, kCtl, block),
              "ctl MX00042(8) → kernel data block 20 bytes (COPYOUT) \"\\x00aaaaaaaaaaaaaaa\"...");
    // The next one is not a block any more.
    EXPECT_EQ(t.feed(kProcCtl, kCtl, record(HELLO_ACK, kEp))->kind, Kind::Record);
}

// The channel decides what an odd length means. On IPC, 61 bytes are still read as a record, but
// 59 are not. On the control channel, 100 unannounced bytes are taken for a block and 5000 for
// garbage. All of them are flagged as errors.
TEST(Flow, MalformedLengths) {
    struct Case {
        bool ipc;
        size_t len;
        Kind kind;
        std::optional<int32_t> code;
    } cases[] = {
        {true, 0, Kind::Malformed, std::nullopt},   {true, 59, Kind::Malformed, std::nullopt},
        {true, 61, Kind::Record, SEND},             {false, 12, Kind::Malformed, std::nullopt},
        {false, 100, Kind::Block, std::nullopt},    {false, 5000, Kind::Malformed, std::nullopt},
    };
    for (const Case &c : cases) {
        Tracer t;
        std::vector<uint8_t> b = record(SEND, 5, 6);
        // Cuts the record or pads it with zeros to the wanted length, so the code at its start
        // survives when at least 4 bytes remain.
        b.resize(c.len, 0);
        auto e = t.feed(kProcIpc, c.ipc ? kIpc : kCtl, b);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, c.kind) << c.len;
        EXPECT_TRUE(e->error) << c.len;
        EXPECT_EQ(e->code, c.code) << c.len;
    }
    Tracer t;
    // The record has the right length, so it is shown with its raw code, but it still counts as an
    // error.
    EXPECT_EQ(t.line(kProcIpc, kIpc, record(0x1234, 5)), "ipc 5(5) code 0x1234 (unknown) m_type 0 seq 7");
    EXPECT_TRUE(t.events.back().error);
}

TEST(Flow, OnlyDatagramsOfTheKernelPortsAreTraced) {
    Tracer t;
    auto r = record(SEND);
    EXPECT_FALSE(t.feed(kProcCtl, kProcIpc, r));                         // between two processes
    EXPECT_FALSE(t.feed(kProcCtl, {kKernelIp, 8002}, r));                // another port
    EXPECT_FALSE(t.feed(kProcCtl, {kHost, VEK_IPC_PORT}, r));            // another host
    EXPECT_FALSE(t.feed(kCtl, kIpc, r));                                 // kernel to itself
    EXPECT_TRUE(t.feed(kProcCtl, kIpc, r));
    // The four ignored datagrams moved the clock to 100.004 and this one arrived at 100.005, yet
    // its time is 0.
    EXPECT_EQ(t.events.front().time, 0.0);  // times count from the first traced datagram
}

TEST(Flow, FiltersMatchEitherPartyByNameOrEndpoint) {
    Tracer t;
    t.bind_program();
    auto e = t.feed(kProcIpc, kIpc, record(SENDREC, kEp, SYSTEM, TIMES_CALL));
    EXPECT_TRUE(matches_process(*e, "MX00042"));
    EXPECT_TRUE(matches_process(*e, "35547"));
    EXPECT_TRUE(matches_process(*e, "-2"));
    EXPECT_FALSE(matches_process(*e, "pm"));
    EXPECT_FALSE(matches_process(*e, "8"));  // a slot is not an endpoint
    EXPECT_TRUE(matches_code(*e, SENDREC));
    EXPECT_FALSE(matches_code(*e, SEND));
    // Three bytes hold no code, so a code filter must reject the event without reading one.
    auto m = t.feed(kProcIpc, kIpc, std::vector<uint8_t>(3));
    EXPECT_FALSE(matches_code(*m, SEND));
}

TEST(Mermaid, OneParticipantPerProcessAndEscapedText) {
    Tracer t;
    t.bind_program();
    t.feed(kProcIpc, kIpc, record(SEND, kEp, 0, 1));
    // A refusal is drawn with the failing arrow, --x, where the BIND has ->>.
    t.feed(kIpc, kProcIpc, record(EBADSEQ, kEp));
    // Both characters have a meaning in Mermaid and become #59; and #35;, their ASCII numbers.
    // Escaping them one after the other would go wrong, since the escapes themselves contain # and
    // ;.
    t.events.back().text = "a;b#c";
    std::string d = mermaid_diagram(t.events);
    EXPECT_EQ(d.find("sequenceDiagram\n    participant kernel\n    participant p1 as MX00042(8)\n"), 0u) << d;
    // The program used two sockets, and its first BIND was traced before its slot was known; all
    // of that must still end up under p1.
    EXPECT_EQ(d.find("participant p2"), std::string::npos) << d;
    EXPECT_NE(d.find("    p1 ->> kernel: ctl BIND name \"MX00042\" pid 0 seq 7\n"), std::string::npos) << d;
    EXPECT_NE(d.find("    kernel --x p1: ipc a#59;b#35;c\n"), std::string::npos) << d;
}

namespace {

// An IPv4/UDP packet carrying payload from 127.0.0.1:50001 to 127.0.0.222:8001.
std::vector<uint8_t> ipv4_udp(const std::vector<uint8_t> &payload, uint16_t frag = 0x4000, uint8_t proto = 17) {
    // 0x45 means IPv4 with a 20-byte header, and 8 bytes of UDP header follow. 0xC351 is port
    // 50001 and 0x1F41 is 8001. The default frag sets just the "don't fragment" flag. Both
    // checksums stay zero, and the decoder has to accept that.
    std::vector<uint8_t> p = {0x45, 0, 0, 0, 0, 1, uint8_t(frag >> 8), uint8_t(frag), 64, proto, 0, 0,
                              127, 0, 0, 1, 127, 0, 0, 222, 0xC3, 0x51, 0x1F, 0x41, 0, 0, 0, 0};
    // For a 3-byte payload the IP length becomes 31 and the UDP length 11, which leaves out the 20
    // bytes of IP header.
    size_t total = p.size() + payload.size();
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    p[24] = uint8_t((total - 20) >> 8);
    p[25] = uint8_t(total - 20);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

std::vector<uint8_t> with_link(std::vector<uint8_t> link, const std::vector<uint8_t> &packet) {
    link.insert(link.end(), packet.begin(), packet.end());
    return link;
}

}  // namespace

TEST(Packet, UdpDatagramUnderEachLinkType) {
    std::vector<uint8_t> payload = {1, 2, 3};
    std::vector<uint8_t> packet = ipv4_udp(payload);
    // Two 6-byte addresses come first, then the type 0x0800 for IPv4.
    std::vector<uint8_t> eth(12, 0);
    eth.insert(eth.end(), {0x08, 0x00});
    std::vector<uint8_t> vlan(12, 0);
    // A VLAN tag puts 0x8100 and two tag bytes in front of the real type, so the packet starts 4
    // bytes later.
    vlan.insert(vlan.end(), {0x81, 0x00, 0, 5, 0x08, 0x00});
    // This header has 14 bytes before its protocol field, 16 in all.
    std::vector<uint8_t> sll(14, 0);
    sll.insert(sll.end(), {0x08, 0x00});
    // LINK_NULL appears twice because its address family, 2 for IPv4, is written in the byte order
    // of the capturing machine, so both orders must be understood.
    struct Case {
        int link;
        std::vector<uint8_t> frame;
    } cases[] = {
        {LINK_ETHERNET, with_link(eth, packet)}, {LINK_ETHERNET, with_link(vlan, packet)},
        {LINK_NULL, with_link({2, 0, 0, 0}, packet)}, {LINK_NULL, with_link({0, 0, 0, 2}, packet)},
        {LINK_RAW, packet}, {LINK_RAW_FILE, packet}, {LINK_LINUX_SLL, with_link(sll, packet)},
    };
    for (const Case &c : cases) {
        auto d = udp_datagram(c.link, c.frame, 1.5);
        ASSERT_TRUE(d) << c.link;
        EXPECT_EQ(address_text(d->src), "127.0.0.1:50001");
        EXPECT_EQ(address_text(d->dst), "127.0.0.222:8001");
        EXPECT_EQ(std::vector<uint8_t>(d->payload.begin(), d->payload.end()), payload);
        EXPECT_EQ(d->time, 1.5);
    }
}

TEST(Packet, WhatIsNotAWholeUdpDatagramIsSkipped) {
    std::vector<uint8_t> payload(10, 7);
    std::vector<uint8_t> good = ipv4_udp(payload);
    std::vector<uint8_t> cut = good;
    // The headers still announce 38 bytes, 18 of them UDP, but 37 are left.
    cut.pop_back();  // shorter than its UDP length says
    std::vector<uint8_t> arp(12, 0);
    // The type says ARP while a valid IPv4 packet follows, so the type alone has to cause the
    // refusal.
    arp.insert(arp.end(), {0x08, 0x06});
    EXPECT_FALSE(udp_datagram(LINK_RAW, cut, 0));
    EXPECT_FALSE(udp_datagram(LINK_RAW, ipv4_udp(payload, 0x2000), 0));  // first fragment of several
    EXPECT_FALSE(udp_datagram(LINK_RAW, ipv4_udp(payload, 0x0010), 0));  // a later fragment
    EXPECT_FALSE(udp_datagram(LINK_RAW, ipv4_udp(payload, 0x4000, 6), 0));  // TCP
    EXPECT_FALSE(udp_datagram(LINK_ETHERNET, with_link(arp, good), 0));
    EXPECT_FALSE(udp_datagram(LINK_NULL, with_link({24, 0, 0, 0}, good), 0));  // IPv6 family
    EXPECT_FALSE(udp_datagram(LINK_RAW, std::span(good).first(10), 0));
    EXPECT_FALSE(udp_datagram(999, good, 0));
    // The unchanged packet is accepted, which shows that the refusals above come from the one
    // thing altered in each.
    EXPECT_TRUE(udp_datagram(LINK_RAW, good, 0));
}

TEST(Flow, AbsoluteTimesAreSecondsSinceTheEpoch) {
    Tracer t;
    // Brings the clock from 100 to 1700000000.000250. Doubles of this size are about 0.24
    // microseconds apart, so six decimals still come out right.
    auto e = t.feed(kProcCtl, kCtl, record(UNBIND, kEp), 1700000000.000250 - 100);
    EXPECT_EQ(format_line(*e, TimeStyle::Absolute).substr(0, 22), "1700000000.000250 ctl ");
    EXPECT_EQ(format_line(*e).substr(0, 16), "   0.000000 ctl ");
}

// A program's requests and the answers the pairer links to them, with the
// time between them (the tracer's clock moves 1 ms per datagram by default).
struct Pairs : Tracer {
    Pairer pairer;
    Summary summary;
    // Takes datagrams that the tracer keeps, since the event is used without a test. Requests are
    // counted when they are sent, so one that never gets an answer still appears in the summary.
    std::optional<Answered> step(Address src, Address dst, const std::vector<uint8_t> &payload, double dt = 0.001) {
        auto e = feed(src, dst, payload, dt);
        Pairer::Step s = pairer.step(*e);
        if (s.request) summary.request(*e);
        if (s.answered) summary.answer(*e, *s.answered);
        return s.answered;
    }
};

TEST(Pairs, EachAnswerIsLinkedToItsRequest) {
    struct Case {
        const char *what;
        bool kernel_asks;       // the kernel's request to the program, else the program's to the kernel
        int32_t request, answer;
        uint32_t answer_seq;    // the request's seq is 5
        bool paired;
    };
    const Case cases[] = {
        {"SENDREC answered by RECEIVE_ACK", false, SENDREC, RECEIVE_ACK, 5, true},
        {"SENDNB answered by SEND_ACK", false, SENDNB, SEND_ACK, 5, true},
        {"SENDNB refused", false, SENDNB, ENOTREADY, 5, true},
        {"an answer of another seq", false, SEND, SEND_ACK, 4, false},
        {"not the code that answers it", false, SEND, RECEIVE_ACK, 5, false},
        {"NOTIFY gets no answer", false, NOTIFY, RECEIVE_ACK, 5, false},
        {"NOTIFY refused", false, NOTIFY, EBADSRCDST, 5, true},
        {"HELLO answered by HELLO_ACK", true, HELLO, HELLO_ACK, 0, true},
        {"COPYOUT answered by COPYOUT_ACK", true, COPYOUT, COPYOUT_ACK, 0, true},
        {"an error answers no request of the kernel", true, HELLO, EBADSEQ, 5, false},
    };
    for (const Case &c : cases) {
        Pairs p;
        p.bind_program();
        // The kernel asks over the control channel and the program over IPC.
        Address proc = c.kernel_asks ? kProcCtl : kProcIpc, kernel = c.kernel_asks ? kCtl : kIpc;
        // The request has seq 5. The HELLO and COPYOUT rows are answered with seq 0 and still
        // pair, so seq is not compared for requests of the kernel.
        auto ask = with_seq(record(c.request, kEp, SYSTEM), 5);
        auto reply = with_seq(record(c.answer, kEp), c.answer_seq);
        EXPECT_EQ(c.kernel_asks ? p.step(kernel, proc, ask) : p.step(proc, kernel, ask), std::nullopt) << c.what;
        auto a = c.kernel_asks ? p.step(proc, kernel, reply, 0.25) : p.step(kernel, proc, reply, 0.25);
        ASSERT_EQ(a.has_value(), c.paired) << c.what;
        if (a) {
            EXPECT_EQ(a->request_code, c.request) << c.what;
            // The clock adds up binary fractions, so the difference may miss 0.25 by a rounding
            // error.
            EXPECT_NEAR(a->latency, 0.25, 1e-9) << c.what;
            EXPECT_EQ(latency_text(a->latency), " <0.250000>");
        }
    }
}

TEST(Pairs, AnAnswerIsTakenOnceAndAnAcknowledgementAsksNothing) {
    Pairs p;
    p.bind_program();
    p.step(kProcIpc, kIpc, with_seq(record(SEND, kEp, SYSTEM), 5));
    EXPECT_TRUE(p.step(kIpc, kProcIpc, with_seq(record(SEND_ACK, kEp), 5)));
    // The first answer used up the request, so its repetition finds nothing waiting.
    EXPECT_FALSE(p.step(kIpc, kProcIpc, with_seq(record(SEND_ACK, kEp), 5)));
    // The program's HELLO_ACK with no HELLO before it is no request: the
    // kernel's next datagram to that socket answers nothing.
    p.step(kProcCtl, kCtl, with_seq(record(HELLO_ACK, kEp), 5));
    EXPECT_FALSE(p.step(kCtl, kProcCtl, with_seq(record(EBADREQUEST, kEp), 5)));
}

TEST(Pairs, SummaryCountsCallsRefusalsAndDelaysPerProcessAndCode) {
    Pairs p;
    // The binds go through feed() and not step(), so they are neither paired nor counted in the
    // table.
    p.bind_program();
    // Three sends answered after 1, 2 and 4 ms, one of them refused; one
    // receive still waiting; a probe of the kernel's.
    const std::pair<int32_t, double> sends[] = {{SEND_ACK, 0.001}, {EBADSEQ, 0.002}, {SEND_ACK, 0.004}};
    uint32_t seq = 2;
    for (auto [answer, after] : sends) {
        p.step(kProcIpc, kIpc, with_seq(record(SEND, kEp, SYSTEM), seq));
        // The answer repeats the seq of its request and then moves it on, so each send has its
        // own.
        p.step(kIpc, kProcIpc, with_seq(record(answer, kEp), seq++), after);
    }
    p.step(kProcIpc, kIpc, with_seq(record(RECEIVE, kEp, ANY), seq));
    p.step(kCtl, kProcCtl, record(HELLO));
    p.step(kProcCtl, kCtl, record(HELLO_ACK, kEp), 0.003);
    std::string table = p.summary.table();
    // Of the delays 1, 2 and 4 ms, 2 is the middle one and 4 the largest. The refused send counts
    // as a call with a delay and is also listed by its error.
    EXPECT_NE(table.find("MX00042(8)               SEND              3   0.002000   0.004000   0.004000  EBADSEQ 1\n"),
              std::string::npos) << table;
    // The waiting receive is counted, but with no answer its delays are dashes.
    EXPECT_NE(table.find("MX00042(8)               RECEIVE           1          -          -          -\n"),
              std::string::npos) << table;
    // The kernel's own request gets a row marked with an arrow, apart from the program's calls.
    EXPECT_NE(table.find("kernel → MX00042(8)      HELLO             1   0.003000   0.003000   0.003000\n"),
              std::string::npos) << table;
}

TEST(Pcapng, BlocksCarryTheLinkTypeAndEachFrameWithItsTime) {
    std::string path = ::testing::TempDir() + "vektrace_test.pcapng";
    {
        PcapngWriter w;
        ASSERT_TRUE(w.open(path, LINK_ETHERNET, 65535));
        const uint8_t frame[5] = {1, 2, 3, 4, 5};
        // 5 bytes were captured of a frame that had 9 on the wire; the file must keep both
        // numbers.
        ASSERT_TRUE(w.write(1700000000, 250, frame, 9));
        ASSERT_TRUE(w.close());
    }
    FILE *in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // The buffer is larger than the expected 88 bytes, so surplus output would show in the size.
    std::vector<uint8_t> b(200);
    b.resize(std::fread(b.data(), 1, b.size(), in));
    std::fclose(in);
    auto u32 = [&](size_t off) { uint32_t v; std::memcpy(&v, &b[off], 4); return v; };
    // A packet block takes 32 bytes besides its data, and the 5 data bytes are padded to 8, which
    // makes 40.
    ASSERT_EQ(b.size(), 28u + 20u + 40u);  // section, interface, one packet padded to 8 bytes
    EXPECT_EQ(u32(0), 0x0A0D0D0Au);
    EXPECT_EQ(u32(8), 0x1A2B3C4Du);        // byte-order magic
    EXPECT_EQ(u32(24), 28u);               // the section block ends with its length
    EXPECT_EQ(u32(28), 1u);                // interface block
    EXPECT_EQ(b[36], LINK_ETHERNET);
    EXPECT_EQ(u32(40), 65535u);            // snap length
    EXPECT_EQ(u32(48), 6u);                // enhanced packet block
    EXPECT_EQ(u32(52), 40u);
    // The time is split into two words, the high one first: 1700000000 seconds and 250
    // microseconds, counted in microseconds.
    uint64_t stamp = uint64_t(u32(60)) << 32 | u32(64);
    EXPECT_EQ(stamp, 1700000000000250ull);
    EXPECT_EQ(u32(68), 5u);                // captured
    EXPECT_EQ(u32(72), 9u);                // on the wire
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 76, b.begin() + 81), std::vector<uint8_t>({1, 2, 3, 4, 5}));
    // The packet block starts at 48 and repeats its length in its last 4 bytes, at 48 + 36.
    EXPECT_EQ(u32(84), 40u);
    PcapngWriter missing;
    // The folder does not exist, so open() has to report the failure instead of leaving it to the
    // first write.
    EXPECT_FALSE(missing.open(::testing::TempDir() + "no-such-folder/x.pcapng", LINK_ETHERNET, 65535));
}
