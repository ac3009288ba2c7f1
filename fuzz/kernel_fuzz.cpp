// libFuzzer target: arbitrary datagrams, from several source sockets, into
// the kernel's control and IPC channels, received and served by the very
// functions the kernel's two loops call (ctrl_receive and ctrl_dispatch,
// svr_rcv with its per-user queues and ipc_dispatch), with the ownership
// checks on. After every
// served datagram the process table is checked against the rules
// (fuzz_invariants.cpp).
//
// The kernel's two channel sockets are real UDP sockets on 127.0.0.1 with
// ports of their own (not the fixed 8000/8001), non-blocking, so the real
// receive path runs (batches, short datagrams dropped, long ones cut) and
// the serve loop stops when a channel is empty. Answers go to the harness's
// source sockets, where nobody reads them.
//
// The harness holds every source socket, so a control BIND whose spid is
// the harness's own pid passes the ownership check (as the kernel's own
// tasks do) and one naming another pid is refused.
//
// A COPYOUT_ACK with status 0 makes the kernel expect a block from the
// acknowledgement's source. Every datagram the harness sends to the control
// channel that announces one is followed by a block from the same source
// socket (see send_ctrl), with datagrams of other sources in between.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fuzz_input.h"
#include "fuzz_invariants.h"
#include "kernel.h"
#include "vekbinders.h"
#include "vekoptions.h"
#include "vek/vekproto.h"

using namespace vekfuzz;

namespace {

int sources[SOURCES];
// VEK_FUZZ_TRACE=1 prints every served request (to replay a saved input).
const bool trace_steps = std::getenv("VEK_FUZZ_TRACE") != nullptr;
sockaddr_in ctrl_addr, ipcs_addr;  // where the kernel's channel sockets listen
bool burst = false;

[[noreturn]] void harness_fail(const char *what)
{
    std::fprintf(stderr, "HARNESS: %s\n", what);
    std::abort();
}

// A non-blocking UDP socket bound to 127.0.0.1 on a port of the host's
// choice; its address into *addr.
int local_socket(sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        harness_fail("cannot create a loopback socket");
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (addr != nullptr)
        *addr = a;
    return fd;
}

void setup_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        kpid = getpid();
        ctrl_ipc.socket = local_socket(&ctrl_addr);
        ipcs_ipc.socket = local_socket(&ipcs_addr);
        svr_use_sockets(ctrl_ipc.socket, ipcs_ipc.socket);
        ctrl_ipc.svr_addr = ctrl_addr;  // the ownership checks ask the host about them
        ipcs_ipc.svr_addr = ipcs_addr;
        for (int &s : sources)
            s = local_socket(nullptr);
        // Binds come much faster than any user's: the rate cap is not fuzzed.
        kernel_options.max_binds_per_second = INT_MAX;
        // Every look at the floor between generations finds it passed: the
        // model expects the lowest free slot, and binds come faster than
        // the floor's 60 ms of real time.
        generation_clock_ms = [] {
            static long long now = 0;
            return now += GENERATION_FLOOR_MS;
        };
        binders_init(&ctrl_ipc, binder_died);
    });
}

void raw_send(int src, const sockaddr_in &to, const void *data, size_t len)
{
    sendto(sources[src % SOURCES], data, len, 0, reinterpret_cast<const sockaddr *>(&to),
           sizeof to);
}

// True when the kernel, serving these bytes on its control channel, would
// wait for a COPYOUT block from their source.
bool starts_block_wait(const unsigned char *data, size_t len)
{
    if (len < VEK_MSG_SIZE)
        return false;
    vek_msg_t m;
    std::memcpy(&m, data, sizeof m);
    int n = m.mnxmsg.m_u.m_m1.m1i1;
    return m.code == COPYOUT_ACK && m.mnxmsg.m_type == 0 && n >= 0 && n <= VEK_BUF_SIZE;
}

// Sends one datagram to the control channel, followed by its COPYOUT block
// when it announces one. Datagrams from other sources may be put between the
// two (the kernel serves them while it expects the block).
void send_ctrl(int src, const unsigned char *data, size_t len, int interleave = 0)
{
    raw_send(src, ctrl_addr, data, len);
    if (!starts_block_wait(data, len))
        return;
    for (int k = 0; k < interleave; k++) {
        vek_msg_t bind{};
        bind.code = BIND;
        bind.spid = 1000 + k;
        std::snprintf(bind.mnxmsg.m_u.m_m3.m3ca1, sizeof bind.mnxmsg.m_u.m_m3.m3ca1, "MX%05d", k);
        raw_send(src + 1 + k % (SOURCES - 1), ctrl_addr, &bind, k % 2 == 0 ? sizeof bind : 10);
    }
    static const char block[] = "ABCDEFGHIJKLMNOPQRS";
    raw_send(src, ctrl_addr, block, sizeof block);
}

void send_to_channel(int src, bool ipc, const unsigned char *data, size_t len, int interleave = 0)
{
    if (ipc)
        raw_send(src, ipcs_addr, data, len);
    else
        send_ctrl(src, data, len, interleave);
}

// ---- serving, with the checks after every step ----

void trace_step(const char *channel, const served_t &s)
{
    if (!trace_steps)
        return;
    const vek_msg_t &m = s.req;
    std::fprintf(stderr, "serve %s from :%d code=%X seq=%u p_nr=%d ep=%d srcdst=%d m_type=%d m1i1=%d\n",
                 channel, ntohs(s.from.sin_port), m.code, m.seq, m.p_nr, m.p_endpoint, m.srcdst,
                 m.mnxmsg.m_type, m.mnxmsg.m_u.m_m1.m1i1);
}

// Serves the oldest waiting control datagram as the kernel's main loop
// does: an awaited block is taken aside, a request is dispatched. False
// when the channel is empty.
bool serve_ctrl_one()
{
    table_t before = snapshot();
    int rc = ctrl_receive(&ctrl_ipc, -1);
    if (rc < 0)
        return false;
    if (rc == 0)
        return true;  // a block or a short datagram: nothing to serve
    served_t s{step_t::ctrl, ctrl_ipc.vekmsg, ctrl_ipc.addr, -1};
    trace_step("ctrl", s);
    ctrl_dispatch(&ctrl_ipc);
    check_step(before, s);
    return true;
}

bool serve_ipc_one()
{
    static rcv_queues_t queues;
    table_t before = snapshot();
    if (svr_rcv(&ipcs_ipc, &queues) != 0)
        return false;
    served_t s{step_t::ipc, ipcs_ipc.vekmsg, ipcs_ipc.addr, -1};
    trace_step("ipc", s);
    ipc_dispatch(&ipcs_ipc);
    check_step(before, s);
    return true;
}

void serve_all()
{
    bool any = true;
    while (any) {
        any = false;
        while (serve_ctrl_one())
            any = true;
        while (serve_ipc_one())
            any = true;
    }
}

void after_send()
{
    if (!burst)
        serve_all();
}

// ---- structured datagrams ----

constexpr const char *NAMES[] = {"MX00042", "system",   "clock",  "pm",     "systemd",
                                 "idle",    "init",     "MX12345", "ABCDEFGHIJKLMN", "",
                                 "mx00001", "kernel",   "tty"};
constexpr int COUNTS[] = {0, 5, 19, 20, 25, VEK_BUF_SIZE, VEK_BUF_SIZE + 1, -1, INT_MIN, 60};
constexpr int MTYPES[] = {7, TIMES_CALL, 0, PROC_DEAD, 0x1001, -1};

int process_number(int ep)
{
    return ep > INT_MAX - NR_TASKS ? INT_MIN : vek_endpoint_nr(ep);
}

// An endpoint relative to the live table (see the EP_ modes).
int endpoint_pick(uint8_t mode, uint8_t slot, uint8_t extra)
{
    const kproc_t &t = kproc[slot % NR_SLOTS];
    static const int special[] = {ANY, NONE, 0, -5, 100, -1};
    static const int extreme[] = {INT_MAX, INT_MAX - 3, INT_MAX - 4, INT_MIN, INT_MIN + 1,
                                  MAX_GEN * GEN_SIZE + 99};
    switch (mode % ENDPOINT_MODES) {
    case EP_CURRENT: return t.p_endpoint;
    case EP_OLDER: return t.p_endpoint - GEN_SIZE;
    case EP_NEWER: return t.p_endpoint + GEN_SIZE;
    case EP_SMALL: return static_cast<int>(extra) - 8;
    case EP_SPECIAL: return special[extra % 6];
    default: return extreme[extra % 6];
    }
}

// The sequence number: relative to the expected one of the slot the
// endpoint names (0 for a control-channel BIND), or raw.
uint32_t seq_pick(const structured_t &f, int ep, bool ctrl_bind)
{
    int p = process_number(ep);
    uint32_t want = ctrl_bind ? 0
                    : p >= -NR_TASKS && p < NR_PROCS ? kproc[p + NR_TASKS].pseq
                                                    : kproc[f.ep_slot % NR_SLOTS].pseq;
    switch (f.seq_mode % 4) {
    case SEQ_EXPECTED: return want;
    case SEQ_BEHIND: return want - 1;
    case SEQ_AHEAD: return want + 1;
    default: return f.extra;
    }
}

// The carried message, by code.
void message_pick(const structured_t &f, vek_msg_t *m)
{
    message &msg = m->mnxmsg;
    if (m->code == BIND) {
        std::strncpy(msg.m_u.m_m3.m3ca1, NAMES[f.msg % std::size(NAMES)], sizeof msg.m_u.m_m3.m3ca1);
    } else if (m->code == COPYIN_ACK || m->code == COPYOUT_ACK) {
        msg.m_type = f.msg % 4 == 3 ? 22 : 0;
        msg.m_u.m_m1.m1i1 = COUNTS[(f.msg >> 2) % std::size(COUNTS)];
    } else {
        msg.m_type = MTYPES[f.msg % std::size(MTYPES)];
        msg.m_u.m_m1.m1i1 = f.extra;
        // The kernel, not the sender, sets m_source; sometimes lie about it.
        msg.m_source = f.msg & 0x80 ? m->srcdst : static_cast<int>(f.extra) * 12345;
    }
}

// Length of the datagram: mostly 60, sometimes longer or short.
size_t length_pick(const structured_t &f)
{
    switch (f.len % 16) {
    case 12: return VEK_MSG_SIZE + 1;
    case 13: return VEK_MSG_SIZE + 4 + f.extra % 32;
    case 14: return f.extra % VEK_MSG_SIZE;
    case 15: return 0;
    default: return VEK_MSG_SIZE;
    }
}

void structured_op(bool ipc, const structured_t &f)
{
    vek_msg_t m{};
    m.code = CODES[f.code % std::size(CODES)];
    // Mostly the harness's own pid, which holds the sockets; now and then
    // another, whose control BIND the ownership check refuses.
    m.spid = f.src & 0x40 ? 4242 + f.src % SOURCES : kpid;
    m.p_endpoint = endpoint_pick(f.ep_mode, f.ep_slot, f.extra);
    int p = process_number(m.p_endpoint);
    m.p_nr = f.extra & 0x80 ? static_cast<int8_t>(f.extra) : p;
    m.seq = seq_pick(f, m.p_endpoint, !ipc && m.code == BIND);
    m.srcdst = endpoint_pick(f.dst_mode, f.dst_slot, f.extra);
    message_pick(f, &m);
    unsigned char bytes[VEK_MSG_SIZE + 40];
    std::memset(bytes, 0xAB, sizeof bytes);
    std::memcpy(bytes, &m, sizeof m);
    int interleave = f.dst_slot % 4 == 3 ? f.extra % 72 : 0;
    send_to_channel(f.src, ipc, bytes, length_pick(f), interleave);
    after_send();
}

// ---- the other operations ----

void raw_op(const uint8_t *&data, const uint8_t *end)
{
    if (end - data < 2)
        return;
    uint8_t where = *data++;
    size_t len = *data++ % (RAW_MAX + 1);
    unsigned char bytes[RAW_MAX] = {};
    size_t have = std::min(len, static_cast<size_t>(end - data));
    std::memcpy(bytes, data, have);
    data += have;
    // A spid of 0 stands for the harness's own pid, so that raw BINDs can
    // pass the ownership check too.
    constexpr size_t spid_at = offsetof(vek_msg_t, spid);
    int spid;
    std::memcpy(&spid, bytes + spid_at, sizeof spid);
    if (spid == 0)
        std::memcpy(bytes + spid_at, &kpid, sizeof kpid);
    send_to_channel(where % SOURCES, where & 4, bytes, len);
    after_send();
}

void death_op(uint8_t slot)
{
    table_t before = snapshot();
    int i = slot % NR_SLOTS;
    {
        std::lock_guard<std::mutex> lock(kernel_mutex);
        replies_t answers;  // nobody reads them in the harness
        if (!slot_is_free(&kproc[i]))
            release_slot(&kproc[i], answers);  // as an unbind or a death does
    }
    check_step(before, served_t{step_t::death, {}, {}, i});
}

void dump_op()
{
    table_t before = snapshot();
    sigusr1(SIGUSR1);
    check_step(before, served_t{step_t::dump, {}, {}, -1});
}

void reset_kernel()
{
    serve_all();
    release_all_slots();
    burst = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    reset_kernel();
    const uint8_t *end = data + size;
    while (data < end) {
        uint8_t op = *data++ & 0x0F;
        switch (op) {
        case OP_CTRL:
        case OP_IPC: {
            if (static_cast<size_t>(end - data) < STRUCT_LEN)
                return 0;
            structured_t f;
            std::memcpy(&f, data, STRUCT_LEN);
            data += STRUCT_LEN;
            structured_op(op == OP_IPC, f);
            break;
        }
        case OP_RAW: raw_op(data, end); break;
        case OP_DEATH:
            if (data < end)
                death_op(*data++);
            break;
        case OP_DUMP: dump_op(); break;
        case OP_BURST: burst = true; break;
        case OP_SERVE:
            serve_all();
            burst = false;
            break;
        default: break;
        }
    }
    serve_all();
    check_shape();
    return 0;
}
