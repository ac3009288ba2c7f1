// The kernel's two signals, SIGALRM (the clock tick) and SIGUSR1 (the table
// dump), are blocked in every thread and taken by one thread with sigwait, so
// the tick and the dump run in ordinary thread context: they may take the
// kernel lock, write log lines and send datagrams, which a handler
// interrupting one of those very operations could not.
#include <pthread.h>
#include <csignal>

#include <mutex>

#include "tasks.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("main");

namespace {

// The set of signals the signal thread serves.
sigset_t kernel_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGUSR1);
    return set;
}

// Waits for the kernel's signals for ever and runs their action.
void *signal_thread(void *)
{
    sigset_t set = kernel_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (sig == SIGALRM)
            clock_handler(sig);
        else if (sig == SIGUSR1)
            sigusr1(sig);
    }
    return nullptr;
}

std::once_flag signal_thread_once;
int signal_thread_rc = 0;

}  // namespace

// Blocks SIGALRM and SIGUSR1 in the calling thread; threads started after it
// inherit the mask.
void block_kernel_signals()
{
    sigset_t set = kernel_signals();
    int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0)
        ERROR_AT("init_kernel", __LINE__, "pthread_sigmask rcode=%d\n", rc);
}

// Starts the signal thread once; later calls return the first call's result
// (0, or the error number of pthread_create). The signals are blocked here
// too, in case the caller did not block them yet.
int start_signal_thread()
{
    std::call_once(signal_thread_once, [] {
        block_kernel_signals();
        pthread_t tid;
        signal_thread_rc = pthread_create(&tid, nullptr, signal_thread, nullptr);
        if (signal_thread_rc != 0) {
            ERROR_AT("init_kernel", __LINE__, "pthread_create rcode=%d\n", signal_thread_rc);
            return;
        }
        pthread_detach(tid);
    });
    return signal_thread_rc;
}
