// The retrying call: a sendrec that carries on while its partner is being
// restarted. A system name keeps its endpoint from one incarnation to the
// next, so the same request reaches the new server once it has bound.
#include <string.h>
#include <time.h>

#include "vek/kcall.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("kcall");

namespace {

constexpr long kFirstPauseUs = 1000;   // the first pause between two attempts
constexpr long kLongestPauseUs = 20000;  // a client notices a new server within 20 ms

long now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

void pause_us(long us) {
    timespec t{us / 1000000L, (us % 1000000L) * 1000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

}  // namespace

extern "C" int mnx_sendrec_retry(int srcdst, message *m_ptr, int deadline_ms, vek_proc_t *mpp) {
    const message request = *m_ptr;  // a refusal overwrites *m_ptr; every attempt sends the same
    const long deadline = now_us() + long(deadline_ms) * 1000L;
    long pause = kFirstPauseUs;
    for (int attempt = 1;; attempt++) {
        int rcode = mnx_sendrec(srcdst, m_ptr, mpp);
        if (rcode != EBADSRCDST) return rcode;
        long left = deadline - now_us();
        if (left <= 0) {
            ERROR_LINE("partner %d not back after %d attempts in %d ms\n", srcdst, attempt, deadline_ms);
            return rcode;
        }
        pause_us(pause < left ? pause : left);
        pause = pause * 2 < kLongestPauseUs ? pause * 2 : kLongestPauseUs;
        *m_ptr = request;
    }
}
