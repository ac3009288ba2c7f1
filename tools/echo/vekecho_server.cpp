// vekecho_server NAME [COUNT]: binds as NAME (mnx_open: the kernel's probes
// are answered), prints "ENDPOINT <n>" on standard output, then answers every
// message it receives from ANY with its transformed reply (notifications
// excepted), sent only to a caller that waits for it. With COUNT > 0 it
// unbinds and exits after COUNT replies; otherwise it serves until killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "echo_proto.h"
#include "vek/kcall.h"

namespace {

vek_proc_t me;

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s NAME [COUNT]\n", argv[0]);
        return 2;
    }
    long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    int rc = mnx_open(argv[1], &me);
    if (rc != 0) {
        std::fprintf(stderr, "vekecho_server: bind failed: %d\n", rc);
        return 1;
    }
    std::printf("ENDPOINT %d\n", me.p_endpoint);
    std::fflush(stdout);
    for (long served = 0; count <= 0 || served < count;) {
        message m;
        if ((rc = mnx_receive(ANY, &m, &me)) != 0) {
            std::fprintf(stderr, "vekecho_server: receive failed: %d\n", rc);
            return 1;
        }
        if (echo_is_notification(m))
            continue;
        message reply = echo_reply(m);
        // A client that went away, or sent without waiting for the reply,
        // makes this send fail at once; serve the next one.
        if ((rc = mnx_sendnb(m.m_source, &reply, &me)) != 0)
            std::fprintf(stderr, "vekecho_server: reply to %d failed: %d\n", m.m_source, rc);
        else
            served++;
    }
    return mnx_close(&me) == 0 ? 0 : 1;
}
