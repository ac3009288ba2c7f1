// The sendrec round trip through the real kernel with the protocol's
// datagrams written by hand: client and server bind through libkcall, then
// send and receive plain datagrams on their IPC socket, with no log lines
// and no look at the kernel's process. They make the same system calls as
// the forwarders' clients, so this kind and the forwarder differ only in
// the process in the middle: what the kernel itself costs.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "bench.h"
#include "bench_loop.h"
#include "bind_as.h"
#include "vek/kcall.h"

namespace vekbench {

namespace {

// One request of code to srcdst carrying *m, and its answer back in *m
// (a stale refusal of an earlier request is skipped, as libkcall does).
bool raw_call(vek_proc_t *me, int code, int srcdst, vek_msg_t *m) {
    uint32_t seq = me->pseq++;
    m->code = code;
    m->spid = me->p_pid;
    m->seq = seq;
    m->p_nr = me->p_nr;
    m->p_endpoint = me->p_endpoint;
    m->srcdst = srcdst;
    int fd = me->sipc.socket;  // connected to the kernel's IPC port
    if (send(fd, m, sizeof *m, 0) != ssize_t(sizeof *m)) return false;
    for (;;) {
        ssize_t n = recv(fd, m, sizeof *m, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != ssize_t(sizeof *m)) return false;
        if (m->code < 0 && int32_t(m->seq - seq) < 0) continue;
        return true;
    }
}

}  // namespace

int role_raw_server(Board *b, int pair, int) {
    vek_proc_t me;
    if (int rc = bind_role(&me, "rsrv", pair); rc != 0) return rc;
    b->endpoint[pair] = me.p_endpoint;
    b->ready.fetch_add(1);
    for (;;) {
        vek_msg_t m{};
        if (!raw_call(&me, RECEIVE, ANY, &m) || m.code != RECEIVE_ACK) return 4;
        bool quit = m.mnxmsg.m_type == kQuitType;
        m.mnxmsg.m_type = quit ? kQuitType : m.mnxmsg.m_type + 1;
        if (!raw_call(&me, SEND, m.mnxmsg.m_source, &m) || m.code != SEND_ACK) return 4;
        if (quit) break;
    }
    unbind(&me);
    return 0;
}

int role_raw_client(Board *b, int pair, int samples) {
    vek_proc_t me;
    if (int rc = bind_role(&me, "rcli", pair); rc != 0) return rc;
    int server = b->endpoint[b->one_receiver ? 0 : pair];
    auto round_trip = [&](int type) {
        vek_msg_t m{};
        m.mnxmsg.m_type = type;
        m.mnxmsg.m_u.m_m1.m1i1 = pair;
        return raw_call(&me, SENDREC, server, &m) && m.code == RECEIVE_ACK &&
               m.mnxmsg.m_type == (type == kQuitType ? kQuitType : type + 1);
    };
    int rc = client_loop(b, pair, samples, [&] { return round_trip(1); });
    round_trip(kQuitType);
    unbind(&me);
    return rc;
}

}  // namespace vekbench
