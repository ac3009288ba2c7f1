// vekecho_client SERVER_ENDPOINT N [NAME [--latency]]: binds (as NAME,
// default "echocli"), makes N sendrec round trips to the echo server, checks
// every reply, prints a one-line summary and exits 0 only if all N were
// correct. With --latency a second line, "LATENCY_US t1 t2 ...", gives each
// round trip's time in microseconds (vekstorm's honest latency under a
// flood).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    bool latency = argc == 5 && std::strcmp(argv[4], "--latency") == 0;
    if (argc < 3 || argc > 5 || (argc == 5 && !latency)) {
        std::fprintf(stderr, "usage: %s SERVER_ENDPOINT N [NAME [--latency]]\n", argv[0]);
        return 2;
    }
    int server = static_cast<int>(std::strtol(argv[1], nullptr, 10));
    long n = std::strtol(argv[2], nullptr, 10);
    int rc = mnx_open(argc >= 4 ? argv[3] : "echocli", &me);
    if (rc != 0) {
        std::fprintf(stderr, "vekecho_client: bind failed: %d\n", rc);
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    long good = 0, bad = 0, i = 0;
    std::vector<long> latency_us;
    latency_us.reserve(static_cast<size_t>(n > 0 ? n : 0));
    for (; i < n; i++) {
        message m = echo_request(static_cast<int>(i));
        auto asked = std::chrono::steady_clock::now();
        rc = mnx_sendrec(server, &m, &me);
        latency_us.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   std::chrono::steady_clock::now() - asked)
                                                   .count()));
        if (rc != 0) {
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
    if (latency) {
        std::printf("LATENCY_US");
        for (long us : latency_us)
            std::printf(" %ld", us);
        std::printf("\n");
    }
    std::fflush(stdout);
    mnx_close(&me);
    return good == n ? 0 : 1;
}
