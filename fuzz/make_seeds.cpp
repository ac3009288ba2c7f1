// kernel_fuzz_seeds DIR: writes the fuzzer's seed inputs into DIR: valid
// datagrams of every code the kernel serves or refuses, raw and structured,
// alone and in the exchanges they belong to (bind, send/receive both ways,
// sendrec, notify, copies, unbind, death, dump, bursts).
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "vek/vekminix.h"

using namespace vekfuzz;

namespace {

using input_t = std::vector<uint8_t>;

constexpr uint8_t SLOT8 = 12, SLOT9 = 13, SLOT10 = 14, PM = 4;  // table indexes
constexpr uint8_t NAME_MX = 0, NAME_SYSTEM = 1, NAME_PM = 3, NAME_LONG = 8;

structured_t op(uint8_t src, uint8_t code, uint8_t ep_slot, uint8_t dst_mode = EP_CURRENT,
                uint8_t dst_slot = 0, uint8_t msg = 0)
{
    return structured_t{src, code, EP_CURRENT, ep_slot, SEQ_EXPECTED, dst_mode, dst_slot, msg, 0, 0};
}

void add(input_t *in, bool ipc, const structured_t &f)
{
    in->push_back(ipc ? OP_IPC : OP_CTRL);
    const auto *b = reinterpret_cast<const uint8_t *>(&f);
    in->insert(in->end(), b, b + sizeof f);
}

// Control BIND from src (name by index), then the IPC BIND from src + 1.
void bind(input_t *in, uint8_t src, uint8_t slot, uint8_t name = NAME_MX)
{
    add(in, false, op(src, C_BIND, slot, EP_CURRENT, 0, name));
    add(in, true, op(src + 1, C_BIND, slot));
}

// Two bound user processes: slot 8 (sources 0/1) and slot 9 (sources 2/3).
input_t pair()
{
    input_t in;
    bind(&in, 0, SLOT8);
    bind(&in, 2, SLOT9);
    return in;
}

void raw(input_t *in, bool ipc, uint8_t src, const vek_msg_t &m, size_t len = sizeof(vek_msg_t))
{
    in->push_back(OP_RAW);
    in->push_back(static_cast<uint8_t>(src | (ipc ? 4 : 0)));
    in->push_back(static_cast<uint8_t>(len));
    const auto *b = reinterpret_cast<const uint8_t *>(&m);
    for (size_t i = 0; i < len; i++)
        in->push_back(i < sizeof m ? b[i] : 0);
}

vek_msg_t msg(int code, uint32_t seq, int p_nr, int ep, int srcdst)
{
    vek_msg_t m{};
    m.code = code;
    m.spid = 0;  // the harness puts its own pid there
    m.seq = seq;
    m.p_nr = p_nr;
    m.p_endpoint = ep;
    m.srcdst = srcdst;
    return m;
}

void write(const std::string &dir, const std::string &name, const input_t &in)
{
    std::string path = dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return;
    }
    std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    const int ep8 = GEN_SIZE + 8, ep9 = GEN_SIZE + 9;

    input_t in = pair();
    add(&in, true, op(1, C_RECEIVE, SLOT8, EP_SPECIAL, 0));      // 8 receives from ANY
    add(&in, true, op(3, C_SEND, SLOT9, EP_CURRENT, SLOT8));     // 9 sends: delivered
    write(dir, "receive_then_send", in);

    in = pair();
    add(&in, true, op(3, C_SEND, SLOT9, EP_CURRENT, SLOT8));     // 9 blocks sending
    add(&in, true, op(1, C_RECEIVE, SLOT8, EP_CURRENT, SLOT9));  // 8 takes it by name
    write(dir, "send_then_receive", in);

    in = pair();
    bind(&in, 0, SLOT10);
    add(&in, true, op(3, C_SENDREC, SLOT9, EP_CURRENT, SLOT8));  // 9 blocks in sendrec
    add(&in, true, op(1, C_SEND, SLOT10, EP_CURRENT, SLOT8));    // 10 queues behind it
    add(&in, true, op(1, C_RECEIVE, SLOT8, EP_SPECIAL, 0));      // 8 takes 9's request
    add(&in, true, op(1, C_SEND, SLOT8, EP_CURRENT, SLOT9));     // and replies
    write(dir, "sendrec_queue", in);

    in = pair();
    add(&in, true, op(1, C_RECEIVE, SLOT8, EP_SPECIAL, 0));
    add(&in, true, op(3, C_NOTIFY, SLOT9, EP_CURRENT, SLOT8));
    add(&in, true, op(3, C_NOTIFY, SLOT9, EP_CURRENT, SLOT8));   // dropped: 8 not waiting
    write(dir, "notify", in);

    in = pair();
    add(&in, true, op(3, C_SENDREC, SLOT9, EP_CURRENT, SLOT8));
    add(&in, false, op(0, C_UNBIND, SLOT8));                     // 9 is answered EBADSRCDST
    write(dir, "unbind_partner", in);

    in = pair();
    add(&in, true, op(1, C_RECEIVE, SLOT8, EP_CURRENT, SLOT9));
    in.push_back(OP_DEATH);
    in.push_back(SLOT9);
    in.push_back(OP_DUMP);
    write(dir, "death_of_source", in);

    in = pair();
    add(&in, false, op(0, C_COPYOUT_ACK, SLOT8, EP_CURRENT, 0, 3 << 2));  // 20 bytes, status 0
    add(&in, false, op(0, C_COPYOUT_ACK, SLOT8, EP_CURRENT, 3, 6 << 2));  // 4097: refused
    add(&in, false, op(0, C_COPYIN_ACK, SLOT8, EP_CURRENT, 0, 1 << 2));   // 5 bytes in
    add(&in, false, op(0, C_COPYOUT_ACK, SLOT8, EP_CURRENT, 0, 3));       // status 22
    add(&in, false, op(0, C_HELLO_ACK, SLOT8));
    write(dir, "copies", in);

    in = pair();
    structured_t interleaved = op(0, C_COPYOUT_ACK, SLOT8, EP_CURRENT, 3, 3 << 2);
    interleaved.extra = 70;  // many requests of others before the block
    add(&in, false, interleaved);
    write(dir, "copy_interleaved", in);

    in = pair();
    in.push_back(OP_BURST);
    add(&in, true, op(1, C_RECEIVE, SLOT8, EP_SPECIAL, 0));
    add(&in, true, op(3, C_SEND, SLOT9, EP_CURRENT, SLOT8));
    add(&in, false, op(0, C_UNBIND, SLOT8));
    bind(&in, 0, SLOT8, NAME_LONG);
    in.push_back(OP_SERVE);
    write(dir, "burst", in);

    in.clear();
    bind(&in, 0, PM, NAME_PM);
    bind(&in, 2, 2, NAME_SYSTEM);
    bind(&in, 0, SLOT8);
    add(&in, true, op(1, C_RECEIVE, PM, EP_SPECIAL, 0));
    write(dir, "system_names", in);

    // Raw datagrams of every code, valid where a code can be: after the
    // binds the table is known, so endpoints and numbers are exact.
    in.clear();
    vek_msg_t b = msg(BIND, 0, 0, 0, 0);
    std::strcpy(b.mnxmsg.m_u.m_m3.m3ca1, "MX00042");
    raw(&in, false, 0, b);
    raw(&in, true, 1, msg(BIND, 1, 8, ep8, 0));
    std::strcpy(b.mnxmsg.m_u.m_m3.m3ca1, "MX00043");
    raw(&in, false, 2, b);
    raw(&in, true, 3, msg(BIND, 1, 9, ep9, 0));
    raw(&in, true, 1, msg(RECEIVE, 2, 8, ep8, ANY));
    raw(&in, true, 3, msg(SEND, 2, 9, ep9, ep8));
    raw(&in, true, 3, msg(SENDREC, 3, 9, ep9, ep8));
    raw(&in, true, 1, msg(RECEIVE, 3, 8, ep8, ep9));
    raw(&in, true, 1, msg(NOTIFY, 4, 8, ep8, ep9));
    raw(&in, true, 1, msg(SEND, 5, 8, ep8, ep9));
    for (int code : std::initializer_list<int>{HELLO_ACK, COPYIN_ACK, COPYOUT_ACK, HELLO, COPYIN, COPYOUT, BIND_ACK,
                     UNBIND_ACK, 7})
        raw(&in, false, 0, msg(code, 0, 8, ep8, 0));
    for (int code : std::initializer_list<int>{UNBIND, SEND_ACK, RECEIVE_ACK, 0, 5})
        raw(&in, true, 1, msg(code, 6, 8, ep8, 0));
    raw(&in, true, 1, msg(SEND, 6, 8, ep8, ep9), 30);     // short: dropped
    raw(&in, true, 1, msg(SEND, 6, 8, ep8, ep9), 90);     // long: cut to 60
    raw(&in, false, 2, msg(UNBIND, 4, 8, ep8, 0));        // foreign unbind
    raw(&in, true, 1, msg(BIND, 7, 9, ep9, 0));           // foreign IPC bind
    raw(&in, false, 0, msg(UNBIND, 7, 8, ep8, 0));
    raw(&in, false, 2, msg(UNBIND, 5, 9, ep9, 0));
    write(dir, "raw_every_code", in);
    return 0;
}
