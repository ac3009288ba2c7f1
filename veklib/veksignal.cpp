// Signal emulation: one dispatcher is the Linux action of every signal, and the
// program's signal() only records its handler in mnx_sa.
//
// Every line is one write(2) (the logging facility): nothing on a signal path
// takes a stdio lock or any lock that a program thread can hold.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "vek/veklib.h"
#include "vek/veklog.h"
#include "vekrt.h"

VEK_LOG_MODULE("veksignal");

namespace {

constexpr int kSignalCall = 48;  // slot of libc's signal in lnx_sc

// The signals whose default action ends the process (after unbinding it).
bool is_fatal(int sig) {
    switch (sig) {
    case SIGINT: case SIGQUIT: case SIGILL: case SIGFPE: case SIGSEGV:
    case SIGUSR2: case SIGPIPE: case SIGALRM: case SIGTERM:
        return true;
    default:
        return false;
    }
}

// A fault signal comes back at once if its handler returns.
bool is_fault(int sig) { return sig == SIGILL || sig == SIGFPE || sig == SIGSEGV; }

// A line without the log prefix (the end of a "Set VeK signal handler" line).
void plain_line(const char *text) { vek_log_text(text); }

bool registered(int sig) {
    return __atomic_load_n(&mnx_sa[sig - 1].installed, __ATOMIC_ACQUIRE) == 1;
}

// Calls the program's handler for sig between the runtime's two lines.
void run_user_handler(int sig, const char *name) {
    NOTICE("This is Vek handler for %s.\n", name);
    vek_sighandler_t h = mnx_sa[sig - 1].sa.sa_handler;
    h(sig);
    NOTICE("User hanlder for %s executed. Resuming operations...\n", name);
}

void dispatch(int sig) {
    if (!registered(sig)) {
        defaultSigHandler(sig);
        return;
    }
    if (mnx_sa[sig - 1].sa.sa_handler == SIG_IGN) return;  // the program ignores it
    NOTICE("User code installed handler found for signal [%d]. Executing...\n", sig);
    if (sig == SIGINT)
        handle_SIGINT();
    else if (sig == SIGFPE)
        handle_SIGFPE();
    else
        NOTICE("User code handle of signal[%d] not implemented in VeK yet.\n", sig);
}

// The dispatcher, the Linux action of signals 1 to 65.
void vekSigHandler(int sig) {
    int saved = errno;
    NOTICE("Signal [%d] caught by VeK\n", sig);
    if (sig >= 1 && sig <= VEK_NSIG) dispatch(sig);
    errno = saved;
}

}  // namespace

// Installs the dispatcher for sig and keeps the previous action in lnx_sa.
extern "C" void setSigHandler(int sig) {
    NOTICE("Set VeK signal handler[%d]: ", sig);
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = vekSigHandler;
    sigemptyset(&act.sa_mask);
    // Restart interrupted calls: an unmodified program does not expect EINTR
    // from signals that it never asked to catch.
    act.sa_flags = SA_RESTART;
    struct sigaction prev;
    if (sig < 1 || sig > VEK_NSIG || sigaction(sig, &act, &prev) == -1) {
        plain_line("<Error>\n");
        return;
    }
    lnx_sa[sig - 1] = prev;
    plain_line("<OK>\n");
}

// The runtime's default action: fatal signals unbind and end with status 0.
extern "C" void defaultSigHandler(int sig) {
    NOTICE("This is Vek default signal handler.\n");
    if (!is_fatal(sig)) return;
    NOTICE("VeK's default action for signal [%d] is dying... bye.\n", sig);
    // Another thread already ending the process finishes the job, unless the
    // signal is a fault that would come straight back.
    if (!vekrt::shutdown() && !is_fault(sig)) return;
    _exit(0);  // in signal context: no exit handlers, which could deadlock here
}

extern "C" void handle_SIGINT(void) { run_user_handler(SIGINT, "SIGINT"); }
extern "C" void handle_SIGFPE(void) { run_user_handler(SIGFPE, "SIGFPE"); }

extern "C" void sigusr1(int sig) { NOTICE("SIGUSR1 HANDLER: sig=%d\n", sig); }

// Records func as the program's handler for sig. SIG_DFL gives the signal back
// to the runtime's default action; an invalid number or handler is refused.
extern "C" vek_sighandler_t vek_signal(int sig, vek_sighandler_t func) {
    NOTICE("Registering routine for signal %d on VeK...\t", sig);
    if (sig < 1 || sig > VEK_NSIG || func == SIG_ERR) {
        errno = EINVAL;
        return SIG_ERR;
    }
    mnx_sa_t &rec = mnx_sa[sig - 1];
    if (func == SIG_DFL) {
        __atomic_store_n(&rec.installed, 0u, __ATOMIC_RELEASE);
        return SIG_DFL;
    }
    memset(&rec.sa, 0, sizeof rec.sa);
    rec.sa.sa_handler = func;
    // The handler is in place before a dispatcher can see the flag.
    __atomic_store_n(&rec.installed, 1u, __ATOMIC_RELEASE);
    return SIG_DFL;
}

// libc's signal, taken over. Before start-up has installed the dispatcher (no
// kernel, for one) the program's handler must still run: pass the call on.
extern "C" vek_sighandler_t signal(int sig, vek_sighandler_t func) noexcept {
    if (lnx_sc[kSignalCall] == nullptr)
        lnx_sc[kSignalCall] = reinterpret_cast<lnx_sc_t>(dlsym(RTLD_NEXT, "signal"));
    if (!vekrt::dispatcher_installed() && lnx_sc[kSignalCall] != nullptr) {
        // Through the generic function type: the slot's type is not signal's.
        auto generic = reinterpret_cast<void (*)(void)>(lnx_sc[kSignalCall]);
        auto real = reinterpret_cast<vek_sighandler_t (*)(int, vek_sighandler_t)>(generic);
        return real(sig, func);
    }
    return vek_signal(sig, func);
}
