// The ticker thread: waits on a signalfd and a timerfd, and notifies rs
// when either fires. Notifications merge, so a burst of child ends is one
// wake; rs then reaps every child that has ended.
#include "ticker.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>

#include "vek/kcall.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("vekrs");

namespace rs {

namespace {

vek_proc_t g_ticker;
int g_signal_fd = -1;
int g_timer_fd = -1;
std::atomic<bool> g_term{false};

// Drains the signalfd; true when something arrived.
bool take_signals() {
    signalfd_siginfo info;
    bool any = false;
    while (read(g_signal_fd, &info, sizeof info) == sizeof info) {
        any = true;
        if (info.ssi_signo != SIGCHLD) g_term = true;
    }
    return any;
}

bool take_timer() {
    uint64_t expirations;
    return read(g_timer_fd, &expirations, sizeof expirations) == sizeof expirations;
}

void *tick(void *) {
    for (;;) {
        pollfd p[2] = {{g_signal_fd, POLLIN, 0}, {g_timer_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) {
            ERROR_LINE("poll errno=%d\n", errno);
            return nullptr;
        }
        bool due = take_signals();
        due = take_timer() || due;
        if (!due) continue;
        message m;
        memset(&m, 0, sizeof m);
        if (mnx_notify(RS_PROC_NR, &m, &g_ticker) != 0 && errno == ECONNRESET) return nullptr;
    }
}

}  // namespace

int start_ticker(int *endpoint) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_signal_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    g_timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (g_signal_fd < 0 || g_timer_fd < 0) return -errno;
    if (int rcode = mnx_open("rstick", &g_ticker); rcode != 0) return rcode;
    *endpoint = g_ticker.p_endpoint;
    pthread_t thread;
    return -pthread_create(&thread, nullptr, tick, nullptr);
}

void ticker_wake_in(long ms) {
    itimerspec when{};
    if (ms >= 0) {
        long at = ms > 0 ? ms : 1;  // 0 would disarm the timer
        when.it_value.tv_sec = at / 1000;
        when.it_value.tv_nsec = (at % 1000) * 1000000L;
    }
    timerfd_settime(g_timer_fd, 0, &when, nullptr);
}

bool ticker_term_asked() { return g_term; }

}  // namespace rs
