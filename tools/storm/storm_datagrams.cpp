/*
 * Builds the storm's test datagrams: each draw picks a kind and a port, then either fills in
 * random bytes or starts from a plausible message and cuts, extends or corrupts it. All choices
 * come from one seeded engine, so adding, removing or reordering a draw changes every later
 * datagram of a given seed. The block check works on finished bytes, since mutation can create or
 * destroy an announcement.
 */
#include "storm_datagrams.h"

#include <climits>
#include <cstring>

#include "vek/vekminix.h"

namespace vekstorm {

namespace {

// Every code and error code of the protocol table, and values that are none.
#define VEK_STORM_CODE_(name, ...) name,
constexpr int CODES[] = {VEK_WIRE_CODES(VEK_STORM_CODE_) VEK_WIRE_ERRORS(VEK_STORM_CODE_) 0, -1, 0x7FFFFFFF};
#undef VEK_STORM_CODE_
constexpr int SPECIAL_EPS[] = {ANY, NONE, 0, -1, -4, -5, 7, 8, 99, 100, INT_MAX, INT_MIN};
constexpr const char *NAMES[] = {"MX00042", "system", "clock", "pm", "fs", "systemd",
                                 "ABCDEFGHIJKLMN", ""};

}  // namespace

// A datagram that looks like a request: a known code, a known or special
// endpoint, a plausible sequence number, a name or a count in the message.
std::vector<uint8_t> generator_t::template_msg()
{
    vek_msg_t m{};
    m.code = CODES[pick(std::size(CODES))];
    m.spid = static_cast<int>(pick(100000));
    static const uint32_t seqs[] = {0, 1, 2, 3};
    m.seq = pick(4) == 0 ? static_cast<uint32_t>(rng_()) : seqs[pick(4)];
    auto endpoint = [&] {
        // The emptiness test must come first: pick(0) would wrap n - 1 to the largest uint32_t and
        // index far outside the vector.
        if (!targets_.endpoints.empty() && pick(2) == 0)
            return targets_.endpoints[pick(static_cast<uint32_t>(targets_.endpoints.size()))];
        return SPECIAL_EPS[pick(std::size(SPECIAL_EPS))];
    };
    m.p_endpoint = endpoint();
    // 64-bit: the special endpoints include INT_MAX.
    m.p_nr = static_cast<int>((int64_t{m.p_endpoint} + NR_TASKS) % GEN_SIZE - NR_TASKS);
    m.srcdst = endpoint();
    if (m.code == BIND) {
        // A control BIND with seq 0 really binds (the storm unbinds it).
        const char *name = NAMES[pick(std::size(NAMES))];
        // Copies no terminator; m starts zeroed, so a name shorter than the field is still
        // followed by zeros.
        std::memcpy(m.mnxmsg.m_u.m_m3.m3ca1, name,
                    strnlen(name, sizeof m.mnxmsg.m_u.m_m3.m3ca1));
    } else {
        m.mnxmsg.m_type = pick(2) == 0 ? 0 : static_cast<int>(rng_());
        // The counts sit on both sides of the limits announces_block checks: 0 and VEK_BUF_SIZE
        // pass, -1 and VEK_BUF_SIZE + 1 do not.
        static const int counts[] = {0, 20, VEK_BUF_SIZE, VEK_BUF_SIZE + 1, -1};
        m.mnxmsg.m_u.m_m1.m1i1 = counts[pick(std::size(counts))];
        m.mnxmsg.m_source = endpoint();
    }
    std::vector<uint8_t> b(sizeof m);
    std::memcpy(b.data(), &m, sizeof m);
    return b;
}

datagram_t generator_t::next()
{
    datagram_t d;
    d.kind = static_cast<kind_t>(pick(static_cast<uint32_t>(kind_t::count)));
    d.port = pick(2) == 0 ? VEK_CTRL_PORT : VEK_IPC_PORT;
    switch (d.kind) {
    case kind_t::random:
        d.bytes.resize(pick(121));
        for (uint8_t &b : d.bytes)
            b = static_cast<uint8_t>(rng_());
        break;
    case kind_t::truncated:
        d.bytes = template_msg();
        // The new length is 0 to VEK_MSG_SIZE - 1, so the result is always short of a whole
        // message and may be empty.
        d.bytes.resize(pick(VEK_MSG_SIZE));
        break;
    case kind_t::oversized: {
        d.bytes = template_msg();
        // One in eight gets 4000 to 8499 extra bytes, the others 1 to 200.
        size_t extra = pick(8) == 0 ? 4000 + pick(4500) : 1 + pick(200);
        for (size_t i = 0; i < extra; i++)
            d.bytes.push_back(static_cast<uint8_t>(rng_()));
        break;
    }
    default: {
        d.bytes = template_msg();
        // One to four XORs with 1 to 255: a zero mask would change nothing, though two hits on one
        // byte can cancel out.
        for (uint32_t flips = 1 + pick(4); flips > 0; flips--)
            d.bytes[pick(VEK_MSG_SIZE)] ^= static_cast<uint8_t>(1 + pick(255));
        break;
    }
    }
    return d;
}

bool announces_block(const std::vector<uint8_t> &bytes)
{
    if (bytes.size() < VEK_MSG_SIZE)
        return false;
    vek_msg_t m;
    std::memcpy(&m, bytes.data(), sizeof m);
    int n = m.mnxmsg.m_u.m_m1.m1i1;
    return m.code == COPYOUT_ACK && m.mnxmsg.m_type == 0 && n >= 0 && n <= VEK_BUF_SIZE;
}

}  // namespace vekstorm
