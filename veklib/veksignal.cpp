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

#include <atomic>

#include "vek/veklib.h"
#include "vek/veklog.h"
#include "veksigstate.h"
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


// One state per signal (veksigstate.h); mnx_sa holds the handler of a
// signal in the handler state, and says installed exactly then.
std::atomic<vekrt::SignalState> g_states[VEK_NSIG];

vekrt::SignalState state_of(int sig) { return g_states[sig - 1].load(std::memory_order_acquire); }

void take_event(int sig, vekrt::SignalEvent event) {
    g_states[sig - 1].store(vekrt::signal_transition(state_of(sig), event).next, std::memory_order_release);
}

bool routed(int sig) { return state_of(sig).disposition != vekrt::Disposition::not_routed; }

// Calls the program's handler for sig between the runtime's two lines.
void run_user_handler(int sig, const char *name, const char *func) {
    NOTICE_AT(func, __LINE__, "This is Vek handler for %s.\n", name);
    vek_sighandler_t h = mnx_sa[sig - 1].sa.sa_handler;
    h(sig);
    NOTICE_AT(func, __LINE__, "User hanlder for %s executed. Resuming operations...\n", name);
}

// The handler of any other signal, under VEK_SIGNALS=all: the lines name it
// as handle_SIGINT's name SIGINT ("SIGTERM", or "SIG34" for a real-time one).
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

// The runtime's two named callers of a program's handler, and the one for
// every other signal.
void call_program_handler(int sig) {
    if (sig == SIGINT)
        handle_SIGINT();
    else if (sig == SIGFPE)
        handle_SIGFPE();
    else
        handle_other(sig);
}

void dispatch(int sig) {
    switch (vekrt::signal_transition(state_of(sig), vekrt::SignalEvent::delivered).delivery) {
    case vekrt::Delivery::call_handler:
        NOTICE_AT("vekSigHandler", __LINE__, "User code installed handler found for signal [%d]. Executing...\n", sig);
        call_program_handler(sig);
        break;
    case vekrt::Delivery::not_implemented:
        NOTICE_AT("vekSigHandler", __LINE__, "User code installed handler found for signal [%d]. Executing...\n", sig);
        NOTICE_AT("vekSigHandler", __LINE__, "User code handle of signal[%d] not implemented in VeK yet.\n", sig);
        break;
    default: defaultSigHandler(sig); break;
    }
}

// The dispatcher, the Linux action of signals 1 to 65.
void vekSigHandler(int sig) {
    int saved = errno;
    NOTICE("Signal [%d] caught by VeK\n", sig);
    if (sig >= 1 && sig <= VEK_NSIG) dispatch(sig);
    errno = saved;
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
    if (state_of(sig).disposition == vekrt::Disposition::handler) {
        view->sa_handler = mnx_sa[sig - 1].sa.sa_handler;
        view->sa_flags = SA_RESTART;  // as libc's signal() sets it
    } else {
        view->sa_handler = SIG_DFL;
    }
}

// Brings sig's state in step with the Linux action in force (read into
// *linux_action): the program's own sigaction may have replaced the
// dispatcher since.
int observe(int sig, struct sigaction *linux_action) {
    if (vekrt::linux_sigaction(sig, nullptr, linux_action) != 0) return -1;
    using vekrt::SignalEvent;
    if (is_dispatcher(*linux_action)) {
        if (!vekrt::dispatcher_in_front(state_of(sig).disposition))
            take_event(sig, mnx_sa[sig - 1].installed == 1 ? SignalEvent::signal_handler : SignalEvent::signal_default);
        return 0;
    }
    vek_sighandler_t h = linux_action->sa_handler;
    take_event(sig, h == SIG_IGN   ? SignalEvent::sigaction_ignore
                    : h == SIG_DFL ? SignalEvent::sigaction_default
                                   : SignalEvent::sigaction_handler);
    return 0;
}

// The handler the program would say it has for sig.
vek_sighandler_t seen_handler(int sig, const struct sigaction &linux_action) {
    switch (state_of(sig).disposition) {
    case vekrt::Disposition::handler: return mnx_sa[sig - 1].sa.sa_handler;
    case vekrt::Disposition::runtime_default: return SIG_DFL;
    default: return linux_action.sa_handler;
    }
}

int set_linux_handler(int sig, vek_sighandler_t h) {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = h;
    sigemptyset(&act.sa_mask);
    return vekrt::linux_sigaction(sig, &act, nullptr);
}

// Records func as sig's handler; the handler is in place before a
// dispatcher can see the flag.
void record_handler(int sig, vek_sighandler_t func) {
    mnx_sa_t &rec = mnx_sa[sig - 1];
    memset(&rec.sa, 0, sizeof rec.sa);
    rec.sa.sa_handler = func;
    __atomic_store_n(&rec.installed, 1u, __ATOMIC_RELEASE);
}

// Puts Linux's action and mnx_sa in step with state next of sig: the
// dispatcher in front of a handler or the runtime's default, SIG_IGN for a
// real ignore (children are reaped at once for SIGCHLD), SIG_DFL for Linux's
// default.
int enact(int sig, vekrt::Disposition next, vek_sighandler_t func, const struct sigaction &linux_action) {
    using D = vekrt::Disposition;
    int rcode = 0;
    if (vekrt::dispatcher_in_front(next))
        rcode = is_dispatcher(linux_action) ? 0 : install_dispatcher(sig, nullptr);
    else
        rcode = set_linux_handler(sig, next == D::ignored ? SIG_IGN : SIG_DFL);
    if (rcode != 0) return -1;
    if (next == D::handler)
        record_handler(sig, func);
    else
        __atomic_store_n(&mnx_sa[sig - 1].installed, 0u, __ATOMIC_RELEASE);
    return 0;
}

vekrt::SignalEvent event_of(vek_sighandler_t func) {
    if (func == SIG_IGN) return vekrt::SignalEvent::signal_ignore;
    if (func == SIG_DFL) return vekrt::SignalEvent::signal_default;
    return vekrt::SignalEvent::signal_handler;
}

// The program's signal(sig, func) as a transition of sig's state; the
// handler the program had before, or SIG_ERR.
vek_sighandler_t take_signal_call(int sig, vek_sighandler_t func) {
    struct sigaction linux_action;
    if (observe(sig, &linux_action) != 0) return SIG_ERR;
    vek_sighandler_t previous = seen_handler(sig, linux_action);
    vekrt::SignalState next = vekrt::signal_transition(state_of(sig), event_of(func)).next;
    if (enact(sig, next.disposition, func, linux_action) != 0) return SIG_ERR;
    g_states[sig - 1].store(next, std::memory_order_release);
    return previous;
}

}  // namespace

// Installs the dispatcher for sig and keeps the previous action in lnx_sa.
// A signal ignored at start stays ignored (a job started in the background
// must not die of the terminal's SIGINT): its action is put back at once.
// One call installs and reads the previous action; start-up holds every
// signal meanwhile, so none can meet the dispatcher in between.
extern "C" void setSigHandler(int sig) {
    struct sigaction prev;
    bool in_range = sig >= 1 && sig <= VEK_NSIG;
    bool ok = in_range && install_dispatcher(sig, &prev) == 0;
    bool ignored = ok && prev.sa_handler == SIG_IGN;
    if (ignored) ok = vekrt::linux_sigaction(sig, &prev, nullptr) == 0;
    if (ok) lnx_sa[sig - 1] = prev;
    using vekrt::SignalEvent;
    if (in_range)
        take_event(sig, !ok ? SignalEvent::refused_by_host : ignored ? SignalEvent::routed_ignored : SignalEvent::routed);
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

// Sets func as the program's handler for sig (see enact) and returns the
// handler the program had before: what it set, or SIG_DFL or SIG_IGN as at
// its start. SIG_ERR with errno for a number or handler Linux refuses.
extern "C" vek_sighandler_t vek_signal(int sig, vek_sighandler_t func) {
    NOTICE("Registering routine for signal %d on VeK...\t", sig);
    if (sig < 1 || sig > VEK_NSIG || func == SIG_ERR) {
        errno = EINVAL;
        return SIG_ERR;
    }
    return take_signal_call(sig, func);
}

// libc's signal, taken over. Before start-up has routed the signal (no
// kernel, for one) the program's handler must still run: pass the call on.
// A number out of range is routed once start-up has gone through them all.
extern "C" vek_sighandler_t signal(int sig, vek_sighandler_t func) noexcept {
    if (lnx_sc[kSignalCall] == nullptr)
        lnx_sc[kSignalCall] = reinterpret_cast<lnx_sc_t>(dlsym(RTLD_NEXT, "signal"));
    bool passed_on = !routed(sig >= 1 && sig <= VEK_NSIG ? sig : VEK_NSIG);
    if (passed_on && lnx_sc[kSignalCall] != nullptr) {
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

// SIGINT's and SIGFPE's handlers are called; under VEK_SIGNALS=all every
// registered handler is. Read once, before start-up routes the signals.
void vekrt::read_signal_options() {
    const char *which = getenv("VEK_SIGNALS");
    bool all = which != nullptr && strcmp(which, "all") == 0;
    for (int sig = 1; sig <= VEK_NSIG; ++sig)
        if (all || sig == SIGINT || sig == SIGFPE) take_event(sig, vekrt::SignalEvent::handler_callable);
}

int vekrt::linux_sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
    return __sigaction(sig, act, old);
}
