// vekecho_client SERVER_ENDPOINT N [NAME]: binds (as NAME, default
// "echocli"), makes N sendrec round trips to the echo server, checks every
// reply, prints a one-line summary and exits 0 only if all N were correct.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "echo_proto.h"
#include "vek/kcall.h"

namespace {

vek_proc_t me;

// True when reply is the server's correct answer to round trip i.
bool reply_ok(const message &reply, int i, int server)
{
    message want = echo_request(i);
    want.m_source = me.p_endpoint;  // as the kernel reports the client to the server
    want = echo_reply(want);
    return reply.m_source == server && reply.m_type == want.m_type &&
           reply.m_u.m_m1.m1i1 == want.m_u.m_m1.m1i1 &&
           reply.m_u.m_m1.m1i2 == want.m_u.m_m1.m1i2 && reply.m_u.m_m1.m1i3 == want.m_u.m_m1.m1i3;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s SERVER_ENDPOINT N [NAME]\n", argv[0]);
        return 2;
    }
    int server = static_cast<int>(std::strtol(argv[1], nullptr, 10));
    long n = std::strtol(argv[2], nullptr, 10);
    int rc = mnx_open(argc == 4 ? argv[3] : "echocli", &me);
    if (rc != 0) {
        std::fprintf(stderr, "vekecho_client: bind failed: %d\n", rc);
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    long good = 0, bad = 0, i = 0;
    for (; i < n; i++) {
        message m = echo_request(static_cast<int>(i));
        if ((rc = mnx_sendrec(server, &m, &me)) != 0) {
            std::fprintf(stderr, "vekecho_client: round trip %ld failed: %d\n", i, rc);
            break;  // the kernel refused: later calls would not fare better
        }
        if (reply_ok(m, static_cast<int>(i), server))
            good++;
        else
            bad++;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("ECHO round_trips=%ld good=%ld bad=%ld failed=%ld seconds=%.3f\n", i, good, bad,
                n - good - bad, secs);
    std::fflush(stdout);
    mnx_close(&me);
    return good == n ? 0 : 1;
}
