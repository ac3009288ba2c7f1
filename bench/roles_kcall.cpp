// The sendrec round trip through the real kernel: a server that receives
// from ANY and sends the reply, and a client that sendrecs to it. Both are
// ordinary MINIX processes bound through libkcall.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench.h"
#include "bind_as.h"
#include "bench_loop.h"
#include "vek/kcall.h"
#include "vek/veklog.h"

namespace vekbench {

int bind_as(vek_proc_t *me, const char *name) {
    memset(me, 0, sizeof *me);
    me->p_pid = getpid();
    size_t len = strnlen(name, VEK_NAME_LEN);  // p_name holds 8 bytes, unterminated when full
    memcpy(me->p_name, name, len);
    int rc = ipc_open(me);
    if (rc == 0) rc = mnx_bind(me);
    return rc;
}

int bind_role(vek_proc_t *me, const char *prefix, int pair) {
    char name[16];
    snprintf(name, sizeof name, "%s%d", prefix, pair);
    return bind_as(me, name);
}

void unbind(vek_proc_t *me) {
    mnx_unbind(me);
    ipc_close(me);
}

// Both roles gather their log lines for their whole loop: they go out, in
// order, each time the process blocks in a receive (after its request has
// left), not one write per line on the way to the kernel.
int role_kcall_server(Board *b, int pair, int) {
    vek::LogBatch batch;
    vek_proc_t me;
    if (int rc = bind_role(&me, "bsrv", pair); rc != 0) return rc;
    b->endpoint[pair] = me.p_endpoint;
    b->ready.fetch_add(1);
    for (;;) {
        message m;
        if (int rc = mnx_receive(ANY, &m, &me); rc != 0) return rc;
        bool quit = m.m_type == kQuitType;
        int client = m.m_source;
        m.m_type = quit ? kQuitType : m.m_type + 1;
        if (int rc = mnx_send(client, &m, &me); rc != 0) return rc;
        if (quit) break;
    }
    unbind(&me);
    return 0;
}

int role_kcall_client(Board *b, int pair, int samples) {
    vek::LogBatch batch;
    vek_proc_t me;
    if (int rc = bind_role(&me, "bcli", pair); rc != 0) return rc;
    int server = b->endpoint[b->one_receiver ? 0 : pair];
    auto round_trip = [&](int type) {
        message m;
        memset(&m, 0, sizeof m);
        m.m_type = type;
        m.m_u.m_m1.m1i1 = pair;
        int rc = mnx_sendrec(server, &m, &me);
        return rc == 0 && m.m_type == (type == kQuitType ? kQuitType : type + 1);
    };
    int rc = client_loop(b, pair, samples, [&] { return round_trip(1); });
    round_trip(kQuitType);
    unbind(&me);
    return rc;
}

// n ordinary binds and unbinds, one after the other (what a short
// program's start and end cost the kernel).
int role_binder(Board *, int n, int) {
    vek::LogBatch batch;
    // A slot given back rests 60 ms before it is bound again: one bind a
    // millisecond leaves at most 60 of the 92 user slots resting, so no
    // bind is refused for want of a slot however fast the machine binds
    // (the kernel idles in between: its CPU per bind is what is measured).
    constexpr int64_t kPaceNs = 1000000;
    int64_t next = now_ns();
    for (int i = 0; i < n; ++i) {
        while (now_ns() < next) usleep(200);
        next = now_ns() + kPaceNs;
        vek_proc_t me;
        if (int rc = bind_as(&me, "bbind"); rc != 0) return rc;
        unbind(&me);
    }
    return 0;
}

}  // namespace vekbench
