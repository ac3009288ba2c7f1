// Signal emulation: one dispatcher is the Linux action of every signal, and the
// program's signal() records its handler in mnx_sa. SIG_IGN and SIG_DFL take
// real effect, and the program never sees the dispatcher: signal() returns
// its previous handler and sigaction() shows what the program itself set.
//
// Every line is one write(2) (the logging facility): nothing on a signal path
// takes a stdio lock or any lock that a program thread can hold.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vek/veklib.h"
#include "vek/veklog.h"
#include "vekrt.h"

VEK_LOG_MODULE("vekmnx");

// libc's own sigaction under its other name: the runtime's sigaction below
// takes the usual one.
extern "C" int __sigaction(int sig, const struct sigaction *act, struct sigaction *old);

namespace {

constexpr int kSignalCall = 48;  // slot of libc's signal in lnx_sc

// Signals whose Linux default stops the process, or does nothing at all.
bool stops(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }
bool harmless(int sig) {
    return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH;
}

// Every other signal of the host ends the process by default (after the
// runtime unbinds it), as it would without the runtime.
bool is_fatal(int sig) { return sig >= 1 && sig < NSIG && !stops(sig) && !harmless(sig); }

// Applies the Linux default action of sig to this process, now: sig is
// unblocked on this thread and sent to it with the default action in force.
void take_default_action(int sig) {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    vekrt::linux_sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), sig);
}

// Ends the process by sig, so that its parent sees the signal (a shell's
// status 128 + sig). The runtime's lines are out first.
[[noreturn]] void die_by(int sig) {
    vek_log_flush();
    take_default_action(sig);
    syscall(SYS_exit_group, 128 + sig);  // the default did not end it (cannot happen)
    __builtin_unreachable();
}

// A stop signal stops the process as it would without the runtime; when it
// is continued, the dispatcher takes the signal again.
void stop_by(int sig) {
    vek_log_flush();
    struct sigaction dispatcher;
    vekrt::linux_sigaction(sig, nullptr, &dispatcher);
    take_default_action(sig);
    vekrt::linux_sigaction(sig, &dispatcher, nullptr);
}


// The handler of any other signal, under VEK_SIGNALS=all: the lines name it
// as handle_SIGINT's name SIGINT ("SIGTERM", or "SIG34" for a real-time one).
void handle_other(int sig);

bool registered(int sig) {
    return __atomic_load_n(&mnx_sa[sig - 1].installed, __ATOMIC_ACQUIRE) == 1;
}

// VEK_SIGNALS=all: every registered handler is called, not SIGINT's and
// SIGFPE's alone. Read once at start-up.
bool g_all_signals;

// Calls the program's handler for sig between the runtime's two lines.
void run_user_handler(int sig, const char *name, const char *func) {
    NOTICE_AT(func, __LINE__, "This is Vek handler for %s.\n", name);
    vek_sighandler_t h = mnx_sa[sig - 1].sa.sa_handler;
    h(sig);
    NOTICE_AT(func, __LINE__, "User hanlder for %s executed. Resuming operations...\n", name);
}

void dispatch(int sig) {
    if (!registered(sig)) {
        defaultSigHandler(sig);
        return;
    }
    if (mnx_sa[sig - 1].sa.sa_handler == SIG_IGN) return;  // the program ignores it
    NOTICE_AT("vekSigHandler", __LINE__, "User code installed handler found for signal [%d]. Executing...\n", sig);
    if (sig == SIGINT)
        handle_SIGINT();
    else if (sig == SIGFPE)
        handle_SIGFPE();
    else if (g_all_signals)
        handle_other(sig);
    else
        NOTICE_AT("vekSigHandler", __LINE__, "User code handle of signal[%d] not implemented in VeK yet.\n", sig);
}

// The dispatcher, the Linux action of signals 1 to 65.
void vekSigHandler(int sig) {
    int saved = errno;
    NOTICE("Signal [%d] caught by VeK\n", sig);
    if (sig >= 1 && sig <= VEK_NSIG) dispatch(sig);
    errno = saved;
}

}  // namespace

namespace {

void handle_other(int sig) {
    char name[16] = "SIG";
    const char *abbrev = sig < SIGRTMIN ? sigabbrev_np(sig) : nullptr;
    if (abbrev != nullptr) {
        strncat(name, abbrev, sizeof name - 4);
    } else {  // by hand: no printf machinery in signal context
        char *at = name + 3;
        if (sig >= 10) *at++ = char('0' + sig / 10);
        *at++ = char('0' + sig % 10);
        *at = '\0';
    }
    run_user_handler(sig, name, "handle_signal");
}

int install_dispatcher(int sig, struct sigaction *prev) {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = vekSigHandler;
    sigemptyset(&act.sa_mask);
    // Restart interrupted calls: an unmodified program does not expect EINTR
    // from signals that it never asked to catch.
    act.sa_flags = SA_RESTART;
    return vekrt::linux_sigaction(sig, &act, prev);
}

bool is_dispatcher(const struct sigaction &a) {
    return !(a.sa_flags & SA_SIGINFO) && a.sa_handler == vekSigHandler;
}

// What the program sees of a signal whose Linux action is the dispatcher:
// the handler it registered, or the default.
void program_view(int sig, struct sigaction *view) {
    memset(view, 0, sizeof *view);
    sigemptyset(&view->sa_mask);
    if (registered(sig)) {
        view->sa_handler = mnx_sa[sig - 1].sa.sa_handler;
        view->sa_flags = SA_RESTART;  // as libc's signal() sets it
    } else {
        view->sa_handler = SIG_DFL;
    }
}

// The program's own setting of sig, and in *linux the Linux action now in force.
int current(int sig, struct sigaction *linux_action, vek_sighandler_t *seen) {
    if (vekrt::linux_sigaction(sig, nullptr, linux_action) != 0) return -1;
    if (is_dispatcher(*linux_action)) {
        struct sigaction view;
        program_view(sig, &view);
        *seen = view.sa_handler;
    } else {
        *seen = linux_action->sa_handler;
    }
    return 0;
}

int set_linux_handler(int sig, vek_sighandler_t h) {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = h;
    sigemptyset(&act.sa_mask);
    return vekrt::linux_sigaction(sig, &act, nullptr);
}

void forget_handler(int sig) { __atomic_store_n(&mnx_sa[sig - 1].installed, 0u, __ATOMIC_RELEASE); }

// Takes effect of func for sig: SIG_IGN ignores it for real (children are
// reaped at once for SIGCHLD); SIG_DFL gives it back to the runtime's
// default, or to Linux's where the program had set its own action with
// sigaction; a handler is recorded and the dispatcher put back in front.
int apply(int sig, vek_sighandler_t func, const struct sigaction &linux_action) {
    if (func == SIG_IGN) {
        if (set_linux_handler(sig, SIG_IGN) != 0) return -1;
        forget_handler(sig);
        return 0;
    }
    bool programs_own = !is_dispatcher(linux_action) && linux_action.sa_handler != SIG_IGN &&
                        linux_action.sa_handler != SIG_DFL;
    if (func == SIG_DFL && programs_own) {
        if (set_linux_handler(sig, SIG_DFL) != 0) return -1;
        forget_handler(sig);
        return 0;
    }
    if (!is_dispatcher(linux_action) && install_dispatcher(sig, nullptr) != 0) return -1;
    if (func == SIG_DFL) {
        forget_handler(sig);
        return 0;
    }
    mnx_sa_t &rec = mnx_sa[sig - 1];
    memset(&rec.sa, 0, sizeof rec.sa);
    rec.sa.sa_handler = func;
    // The handler is in place before a dispatcher can see the flag.
    __atomic_store_n(&rec.installed, 1u, __ATOMIC_RELEASE);
    return 0;
}

}  // namespace

// Installs the dispatcher for sig and keeps the previous action in lnx_sa.
// A signal ignored at start stays ignored (a job started in the background
// must not die of the terminal's SIGINT): its action is put back at once.
// One call installs and reads the previous action; start-up holds every
// signal meanwhile, so none can meet the dispatcher in between.
extern "C" void setSigHandler(int sig) {
    struct sigaction prev;
    bool ok = sig >= 1 && sig <= VEK_NSIG && install_dispatcher(sig, &prev) == 0;
    if (ok && prev.sa_handler == SIG_IGN) ok = vekrt::linux_sigaction(sig, &prev, nullptr) == 0;
    if (ok) lnx_sa[sig - 1] = prev;
    // The line and its answer in one write: nothing can come between them.
    NOTICE("Set VeK signal handler[%d]: %s\n", sig, ok ? "<OK>" : "<Error>");
}

// The runtime's default action: a signal whose Linux default ends the
// process unbinds it and then ends it by that very signal; a stop signal
// stops it; the others only print.
extern "C" void defaultSigHandler(int sig) {
    NOTICE("This is Vek default signal handler.\n");
    if (stops(sig)) {
        stop_by(sig);
        return;
    }
    if (!is_fatal(sig)) return;
    NOTICE("VeK's default action for signal [%d] is dying... bye.\n", sig);
    // In signal context: no exit handlers, which could deadlock here. When
    // another thread is already shutting down, its unbind is let finish.
    if (!vekrt::shutdown()) vekrt::await_shutdown();
    die_by(sig);
}

extern "C" void handle_SIGINT(void) { run_user_handler(SIGINT, "SIGINT", __func__); }
extern "C" void handle_SIGFPE(void) { run_user_handler(SIGFPE, "SIGFPE", __func__); }

extern "C" void sigusr1(int sig) { NOTICE("SIGUSR1 HANDLER: sig=%d\n", sig); }

// Sets func as the program's handler for sig (see apply) and returns the
// handler the program had before: what it set, or SIG_DFL or SIG_IGN as at
// its start. SIG_ERR with errno for a number or handler Linux refuses.
extern "C" vek_sighandler_t vek_signal(int sig, vek_sighandler_t func) {
    NOTICE("Registering routine for signal %d on VeK...\t", sig);
    if (sig < 1 || sig > VEK_NSIG || func == SIG_ERR) {
        errno = EINVAL;
        return SIG_ERR;
    }
    struct sigaction linux_action;
    vek_sighandler_t previous;
    if (current(sig, &linux_action, &previous) != 0 || apply(sig, func, linux_action) != 0) return SIG_ERR;
    return previous;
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

// libc's sigaction, taken over so that the program never sees the
// dispatcher: asked for the current action of a signal the dispatcher
// serves, it answers the program's own view. An action the program sets
// replaces the dispatcher for that signal.
// ThreadSanitizer's runtime calls sigaction while it starts, before it can
// trace a single function call: this entry is left uninstrumented and calls
// nothing instrumented until the answer names the dispatcher, which only the
// runtime's own start-up, long after, can have installed.
#if defined(__SANITIZE_THREAD__)
#define VEK_BEFORE_TSAN_STARTS __attribute__((no_sanitize("thread")))
#else
#define VEK_BEFORE_TSAN_STARTS
#endif
extern "C" VEK_BEFORE_TSAN_STARTS int sigaction(int sig, const struct sigaction *act,
                                                struct sigaction *old) noexcept {
    if (__sigaction(sig, act, old) != 0) return -1;
    bool names_dispatcher = old != nullptr && !(old->sa_flags & SA_SIGINFO) && old->sa_handler == vekSigHandler;
    if (names_dispatcher && sig >= 1 && sig <= VEK_NSIG) program_view(sig, old);
    return 0;
}

void vekrt::read_signal_options() {
    const char *which = getenv("VEK_SIGNALS");
    g_all_signals = which != nullptr && strcmp(which, "all") == 0;
}

int vekrt::linux_sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
    return __sigaction(sig, act, old);
}
