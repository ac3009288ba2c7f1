// The two baselines, on bare UDP sockets with the 60-byte record and no
// logging: a direct ping-pong, and a minimal single-threaded forwarder that
// moves the same datagrams between the same processes as the kernel does for
// one sendrec round trip (server RECEIVE, client SENDREC delivered to the
// server, server SEND delivered to the client and acknowledged to the server).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench.h"
#include "bench_loop.h"
#include "vek/vekminix.h"

namespace vekbench {

namespace {

sockaddr_in host_addr(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = inet_addr(VEK_HOST);
    return a;
}

// A UDP socket, bound to 127.0.0.222:port when port > 0.
int udp_socket(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || port <= 0) return fd;
    sockaddr_in a = host_addr(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_msg(int fd, const vek_msg_t &m, const sockaddr_in &to) {
    ssize_t n;
    do {
        n = sendto(fd, &m, sizeof m, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof m);
}

bool recv_msg(int fd, vek_msg_t *m, sockaddr_in *from) {
    ssize_t n;
    do {
        socklen_t len = sizeof *from;
        n = recvfrom(fd, m, sizeof *m, 0, reinterpret_cast<sockaddr *>(from), &len);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof *m);
}

// Ids in the forwarder's table: server of pair i is 2i, its client 2i+1.
constexpr int server_id(int pair) { return 2 * pair; }
constexpr int client_id(int pair) { return 2 * pair + 1; }

// What the forwarder keeps per party: where it is, and the rendezvous state.
struct FwdSlot {
    sockaddr_in addr;
    bool waiting;      // a server blocked in its RECEIVE
    bool pending;      // a client's SENDREC that arrived before that RECEIVE
    vek_msg_t request;
};

}  // namespace

int role_fwd(Board *b, int, int) {
    int fd = udp_socket(kFwdPort);
    if (fd < 0) return 3;
    static FwdSlot slot[2 * kMaxPairs];
    b->ready.fetch_add(1);
    for (;;) {
        vek_msg_t m;
        sockaddr_in from;
        if (!recv_msg(fd, &m, &from)) continue;
        int self = m.p_endpoint, peer = m.srcdst;
        if (self < 0 || self >= 2 * kMaxPairs || peer < 0 || peer >= 2 * kMaxPairs) continue;
        FwdSlot &me = slot[self];
        me.addr = from;
        m.mnxmsg.m_source = self;
        if (m.code == RECEIVE) {  // a server waits: serve a pending request at once
            if (me.pending) {
                me.pending = false;
                send_msg(fd, me.request, me.addr);
            } else {
                me.waiting = true;
            }
        } else if (m.code == SENDREC) {  // a client's request: deliver or keep
            m.code = RECEIVE_ACK;
            FwdSlot &srv = slot[peer];
            if (srv.waiting) {
                srv.waiting = false;
                send_msg(fd, m, srv.addr);
            } else {
                srv.request = m;
                srv.pending = true;
            }
        } else if (m.code == SEND) {  // a server's reply: deliver, then acknowledge
            m.code = RECEIVE_ACK;
            send_msg(fd, m, slot[peer].addr);
            m.code = SEND_ACK;
            send_msg(fd, m, from);
        }
    }
}

// The plainest forwarder there can be, for one pair: blocking recvfrom and
// sendto, no table and no lookups, the two parties' addresses and one
// early request in plain variables. It checks that the table forwarder
// above is no slower than the hops themselves (a slow baseline would
// flatter the kernel); its clients and servers are the table forwarder's.
int role_plain_fwd(Board *b, int, int) {
    int fd = udp_socket(kFwdPort);
    if (fd < 0) return 3;
    b->ready.fetch_add(1);
    sockaddr_in server{}, client{};
    bool server_waits = false, request_waits = false;
    vek_msg_t request;
    for (;;) {
        vek_msg_t m;
        sockaddr_in from;
        if (!recv_msg(fd, &m, &from)) continue;
        m.mnxmsg.m_source = m.p_endpoint;
        if (m.code == RECEIVE) {
            server = from;
            server_waits = !request_waits;
            if (request_waits) send_msg(fd, request, server);
            request_waits = false;
        } else if (m.code == SENDREC) {
            client = from;
            m.code = RECEIVE_ACK;
            if (server_waits) send_msg(fd, m, server);
            else request = m;
            request_waits = !server_waits;
            server_waits = false;
        } else if (m.code == SEND) {
            m.code = RECEIVE_ACK;
            send_msg(fd, m, client);
            m.code = SEND_ACK;
            send_msg(fd, m, from);
        }
    }
}

int role_fwd_server(Board *b, int pair, int) {
    int fd = udp_socket(0);
    if (fd < 0) return 3;
    sockaddr_in fwd = host_addr(kFwdPort), from;
    b->ready.fetch_add(1);
    for (;;) {
        vek_msg_t m{};
        m.code = RECEIVE;
        m.p_endpoint = server_id(pair);
        m.srcdst = server_id(pair);
        if (!send_msg(fd, m, fwd) || !recv_msg(fd, &m, &from)) return 4;
        bool quit = m.mnxmsg.m_type == kQuitType;
        m.code = SEND;
        m.srcdst = m.mnxmsg.m_source;
        m.p_endpoint = server_id(pair);
        m.mnxmsg.m_type = quit ? kQuitType : m.mnxmsg.m_type + 1;
        if (!send_msg(fd, m, fwd) || !recv_msg(fd, &m, &from) || m.code != SEND_ACK) return 4;
        if (quit) break;
    }
    close(fd);
    return 0;
}

int role_fwd_client(Board *b, int pair, int samples) {
    int fd = udp_socket(0);
    if (fd < 0) return 3;
    sockaddr_in fwd = host_addr(kFwdPort), from;
    auto round_trip = [&](int type) {
        vek_msg_t m{};
        m.code = SENDREC;
        m.p_endpoint = client_id(pair);
        m.srcdst = server_id(pair);
        m.mnxmsg.m_type = type;
        if (!send_msg(fd, m, fwd) || !recv_msg(fd, &m, &from)) return false;
        return m.code == RECEIVE_ACK &&
               m.mnxmsg.m_type == (type == kQuitType ? kQuitType : type + 1);
    };
    int rc = client_loop(b, pair, samples, [&] { return round_trip(1); });
    round_trip(kQuitType);
    close(fd);
    return rc;
}

int role_echo(Board *b, int, int) {
    int fd = udp_socket(kEchoPort);
    if (fd < 0) return 3;
    b->ready.fetch_add(1);
    for (;;) {
        vek_msg_t m;
        sockaddr_in from;
        if (!recv_msg(fd, &m, &from)) continue;
        m.code = RECEIVE_ACK;
        send_msg(fd, m, from);
        if (m.mnxmsg.m_type == kQuitType) break;
    }
    close(fd);
    return 0;
}

int role_echo_client(Board *b, int, int samples) {
    int fd = udp_socket(0);
    if (fd < 0) return 3;
    sockaddr_in echo = host_addr(kEchoPort), from;
    auto round_trip = [&](int type) {
        vek_msg_t m{};
        m.code = SENDREC;
        m.mnxmsg.m_type = type;
        return send_msg(fd, m, echo) && recv_msg(fd, &m, &from) && m.code == RECEIVE_ACK;
    };
    int rc = client_loop(b, 0, samples, [&] { return round_trip(1); });
    round_trip(kQuitType);
    close(fd);
    return rc;
}

}  // namespace vekbench
