// The golden exchange of the trace tests: a getpid call as the system makes
// it (binds of the kernel's tasks, pm and a program, the SENDREC to pm and its
// reply, a clock notification), sends that never block (one delivered, one
// refused), the container exchanges with their data
// blocks, the kernel's error answers and a few malformed datagrams.
//
//   make_vek_capture --pcap FILE   write it as a capture file (Ethernet, as
//                                  Linux loopback captures are)
//   make_vek_capture --send        send it over real sockets, each from the
//                                  address it has in the capture (needs
//                                  127.0.0.222:8000/8001 free: run it in a
//                                  network namespace of its own)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vek/vekminix.h"

namespace {

const uint32_t kKernelIp = ntohl(inet_addr(VEK_HOST));
constexpr uint32_t kHostIp = 0x7F000001;  // 127.0.0.1, where processes send from
constexpr int32_t kKernelPid = 4000;
constexpr int32_t kMxEndpoint = GEN_SIZE + 8;  // first generation of slot 8

struct Addr {
    uint32_t ip;
    uint16_t port;
    bool operator<(const Addr &o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
};

const Addr kCtl{kKernelIp, VEK_CTRL_PORT};
const Addr kIpc{kKernelIp, VEK_IPC_PORT};

struct Datagram {
    Addr src, dst;
    std::vector<uint8_t> bytes;
};

// A process of the exchange: its pid, name, slot and two sockets.
struct Proc {
    int32_t pid;
    const char *name;
    int32_t nr;
    int32_t ep;
    Addr ctl, ipc;
};

const Proc kSystem{kKernelPid, "system", SYSTEM, SYSTEM, {kHostIp, 41001}, {kHostIp, 41002}};
const Proc kClock{kKernelPid, "clock", CLOCK, CLOCK, {kHostIp, 41003}, {kHostIp, 41004}};
const Proc kPm{4100, "pm", 0, 0, {kHostIp, 41005}, {kHostIp, 41006}};
const Proc kMx{4200, "MX04200", 8, kMxEndpoint, {kHostIp, 41007}, {kHostIp, 41008}};
const Proc kLate{4300, "MX04300", 0, 0, {kHostIp, 41009}, {kHostIp, 41010}};

// The header fields and message of one record; the body words default to 0.
struct Fields {
    int32_t code, spid;
    uint32_t seq;
    int32_t p_nr, p_endpoint, srcdst, m_source, m_type;
    int32_t words[7] = {};
    const char *name = nullptr;  // m3ca1, at most 8 bytes
};

std::vector<uint8_t> record(const Fields &f) {
    vek_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.code = f.code;
    m.spid = f.spid;
    m.seq = f.seq;
    m.p_nr = f.p_nr;
    m.p_endpoint = f.p_endpoint;
    m.srcdst = f.srcdst;
    m.mnxmsg.m_source = f.m_source;
    m.mnxmsg.m_type = f.m_type;
    std::memcpy(&m.mnxmsg.m_u, f.words, sizeof f.words);
    if (f.name) std::memcpy(m.mnxmsg.m_u.m_m3.m3ca1, f.name, strnlen(f.name, VEK_NAME_LEN));
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&m);
    return {b, b + sizeof m};
}

class Exchange {
public:
    std::vector<Datagram> out;

    void add(Addr src, Addr dst, std::vector<uint8_t> bytes) { out.push_back({src, dst, std::move(bytes)}); }

    // Both BINDs of a process and the kernel's BIND_ACKs.
    void bind(const Proc &p) {
        add(p.ctl, kCtl, record({BIND, p.pid, 0, 0, 0, 0, 0, 0, {}, p.name}));
        add(kCtl, p.ctl, record({BIND_ACK, kKernelPid, 0, p.nr, p.ep, 0, 0, 0, {}, p.name}));
        add(p.ipc, kIpc, record({BIND, p.pid, 1, p.nr, p.ep, 0, 0, 0, {}, p.name}));
        add(kIpc, p.ipc, record({BIND_ACK, kKernelPid, 1, SYSTEM, p.ep, 0, 0, 0, {}, p.name}));
    }

    // An IPC request of a process.
    void request(const Proc &p, int32_t code, uint32_t seq, int32_t other, int32_t m_type) {
        add(p.ipc, kIpc, record({code, p.pid, seq, p.nr, p.ep, other, p.ep, m_type}));
    }

    // A datagram from the kernel to a process's IPC socket.
    void deliver(const Proc &p, Fields f) {
        f.spid = kKernelPid;
        add(kIpc, p.ipc, record(f));
    }

    // A container request and its acknowledgement with status and count n.
    void container(const Proc &p, int32_t code, int32_t n, int32_t status) {
        add(kCtl, p.ctl, record({code, kKernelPid, 0, SYSTEM, SYSTEM, 0, 0, 0, {n}}));
        add(p.ctl, kCtl, record({code | 0x80, p.pid, 0, p.nr, p.ep, 0, 0, status, {n}}));
    }
};

std::vector<uint8_t> text_bytes(const char *s, size_t n) { return {s, s + n}; }

std::vector<Datagram> golden_exchange() {
    Exchange x;
    x.bind(kSystem);
    x.bind(kClock);
    x.request(kSystem, RECEIVE, 2, ANY, 0);
    x.bind(kPm);
    x.request(kPm, RECEIVE, 2, ANY, 0);
    x.bind(kMx);
    // getpid: SENDREC to pm, pm's reply, the SEND_ACK of pm's send.
    x.request(kMx, SENDREC, 2, 0, MNX_GETPID);
    x.deliver(kPm, {RECEIVE_ACK, 0, 2, 0, 0, ANY, kMxEndpoint, MNX_GETPID});
    // The reply's pid is above 0x1000, yet it is no notification.
    x.request(kPm, SEND, 3, kMxEndpoint, 7000);
    x.deliver(kMx, {RECEIVE_ACK, 0, 2, 0, 0, kMxEndpoint, 0, 7000});
    x.deliver(kPm, {SEND_ACK, 0, 3, 0, 0, kMxEndpoint, 0, 0});
    // The clock's notification to the waiting system task (uptime 10 in m2l2).
    x.request(kClock, NOTIFY, 2, SYSTEM, 0);
    x.deliver(kSystem, {RECEIVE_ACK, 0, 2, CLOCK, CLOCK, SYSTEM, CLOCK, NOTIFY_MESSAGE + 1, {0, 0, 0, 0, 10}});
    x.request(kSystem, RECEIVE, 3, ANY, 0);
    // Sends that never block: pm waits for anyone, so the first is delivered
    // and acknowledged; pm is busy with it when the second comes, refused.
    x.request(kPm, RECEIVE, 4, ANY, 0);
    x.request(kMx, SENDNB, 3, 0, 7);
    x.deliver(kPm, {RECEIVE_ACK, 0, 4, 0, 0, ANY, kMxEndpoint, 7});
    x.deliver(kMx, {SEND_ACK, 0, 3, kMx.nr, kMxEndpoint, 0, kMxEndpoint, 7});
    x.request(kMx, SENDNB, 4, 0, 8);
    x.deliver(kMx, {ENOTREADY, 0, 4, kMx.nr, kMxEndpoint, 0, kMxEndpoint, 8});
    // Container exchanges: a probe, a copy out with its block, one refused,
    // a copy in with its block.
    x.container(kMx, HELLO, 0, 0);
    x.container(kMx, COPYOUT, 16, 0);
    x.add(kMx.ctl, kCtl, text_bytes("hello, kernel!\n\0", 16));
    x.container(kMx, COPYOUT, 0, 0);
    x.add(kMx.ctl, kCtl, {});  // an empty block: Wireshark hands no empty payload to a dissector
    x.container(kMx, COPYOUT, VEK_BUF_SIZE + 1, 22);
    x.container(kMx, COPYIN, 8, 0);
    x.add(kCtl, kMx.ctl, text_bytes("\x01\x02\x03\x04" "abcd", 8));
    // Error answers: a wrong sequence number, a send to itself, a full table,
    // a code the control channel does not take.
    x.request(kMx, SEND, 9, 0, 7);
    x.deliver(kMx, {EBADSEQ, 0, 9, kMx.nr, kMxEndpoint, 0, kMxEndpoint, 7});
    x.request(kMx, SEND, 3, kMxEndpoint, 7);
    x.deliver(kMx, {EBADSRCDST, 0, 3, kMx.nr, kMxEndpoint, kMxEndpoint, kMxEndpoint, 7});
    x.add(kLate.ctl, kCtl, record({BIND, kLate.pid, 0, 0, 0, 0, 0, 0, {}, kLate.name}));
    x.add(kCtl, kLate.ctl, record({ETABLEFULL, kKernelPid, 0, 0, 0, 0, 0, 0, {}, kLate.name}));
    x.add(kMx.ctl, kCtl, record({COPYIN, kMx.pid, 0, kMx.nr, kMxEndpoint, 0, 0, 0}));
    x.add(kCtl, kMx.ctl, record({EBADREQUEST, kKernelPid, 0, kMx.nr, kMxEndpoint, 0, 0, 0}));
    // Malformed: short on both channels, an unknown code, a long record.
    x.add(kLate.ipc, kIpc, text_bytes("short record", 12));
    x.add(kLate.ctl, kCtl, text_bytes("not a block!", 12));
    x.add(kLate.ipc, kIpc, record({0x1234, kLate.pid, 1, 0, 0, 0, 0, 0}));
    std::vector<uint8_t> longer = record({SEND, kMx.pid, 4, kMx.nr, kMxEndpoint, 0, kMxEndpoint, 7});
    longer.resize(70, 0xEE);
    x.add(kMx.ipc, kIpc, longer);
    x.deliver(kMx, {EBADSEQ, 0, 4, kMx.nr, kMxEndpoint, 0, kMxEndpoint, 7});
    // The program leaves.
    x.add(kMx.ctl, kCtl, record({UNBIND, kMx.pid, 5, kMx.nr, kMxEndpoint, 0, 0, 0}));
    x.add(kCtl, kMx.ctl, record({UNBIND_ACK, kKernelPid, 5, kMx.nr, kMxEndpoint, 0, 0, 0}));
    return x.out;
}

void put16be(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void put32be(std::vector<uint8_t> &b, uint32_t v) {
    put16be(b, uint16_t(v >> 16));
    put16be(b, uint16_t(v));
}

// The IPv4 header checksum over the 20 bytes at off.
uint16_t ip_checksum(const std::vector<uint8_t> &b, size_t off) {
    uint32_t sum = 0;
    for (size_t i = off; i < off + 20; i += 2) sum += uint32_t(b[i] << 8 | b[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// An Ethernet frame (zero addresses, as on loopback) with IPv4 and UDP headers.
std::vector<uint8_t> frame(const Datagram &d, uint16_t id) {
    std::vector<uint8_t> f(12, 0);
    put16be(f, 0x0800);
    size_t ip = f.size();
    put16be(f, 0x4500);
    put16be(f, uint16_t(20 + 8 + d.bytes.size()));
    put16be(f, id);
    put16be(f, 0x4000);  // don't fragment
    put16be(f, 0x4011);  // TTL 64, UDP
    put16be(f, 0);
    put32be(f, d.src.ip);
    put32be(f, d.dst.ip);
    uint16_t sum = ip_checksum(f, ip);
    f[ip + 10] = uint8_t(sum >> 8);
    f[ip + 11] = uint8_t(sum);
    put16be(f, d.src.port);
    put16be(f, d.dst.port);
    put16be(f, uint16_t(8 + d.bytes.size()));
    put16be(f, 0);  // no UDP checksum
    f.insert(f.end(), d.bytes.begin(), d.bytes.end());
    return f;
}

void put32le(FILE *out, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, out);
}

// The capture file: microsecond pcap, link type Ethernet, one record per datagram.
int write_pcap(const char *path, const std::vector<Datagram> &xs) {
    FILE *out = std::fopen(path, "wb");
    if (!out) {
        std::perror(path);
        return 1;
    }
    put32le(out, 0xa1b2c3d4);
    put32le(out, 2 | 4 << 16);  // version 2.4
    put32le(out, 0);            // time zone
    put32le(out, 0);            // accuracy
    put32le(out, 65535);        // snap length
    put32le(out, 1);            // Ethernet
    uint32_t usec = 0;
    uint16_t id = 1;
    for (const Datagram &d : xs) {
        std::vector<uint8_t> f = frame(d, id++);
        usec += 250;
        put32le(out, 1700000000 + usec / 1000000);
        put32le(out, usec % 1000000);
        put32le(out, uint32_t(f.size()));
        put32le(out, uint32_t(f.size()));
        std::fwrite(f.data(), 1, f.size(), out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

sockaddr_in sock_addr(Addr a) {
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(a.ip);
    s.sin_port = htons(a.port);
    return s;
}

// Sends every datagram from a socket bound to its source address.
int send_all(const std::vector<Datagram> &xs) {
    std::map<Addr, int> socks;
    for (const Datagram &d : xs) {
        if (socks.count(d.src)) continue;
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = sock_addr(d.src);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            std::perror("bind");
            return 1;
        }
        socks[d.src] = s;
    }
    for (const Datagram &d : xs) {
        sockaddr_in to = sock_addr(d.dst);
        if (sendto(socks[d.src], d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
            std::perror("sendto");
            return 1;
        }
        usleep(2000);  // keep the capture's order and let the reader keep up
    }
    for (auto &kv : socks) close(kv.second);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<Datagram> xs = golden_exchange();
    if (argc == 3 && std::string(argv[1]) == "--pcap") return write_pcap(argv[2], xs);
    if (argc == 2 && std::string(argv[1]) == "--send") return send_all(xs);
    if (argc == 2 && std::string(argv[1]) == "--count") return std::printf("%zu\n", xs.size()) < 0;
    std::fprintf(stderr, "usage: make_vek_capture --pcap FILE | --send | --count\n");
    return 2;
}
