// The runtime's start-up and shutdown, and the globals every part of it shares.
// Loading libveklib.so ahead of libc makes a program a MINIX process: the
// constructor binds it before main, the destructor unbinds it at exit.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "vek/kcall.h"
#include "vek/veklib.h"
#include "vek/veklog.h"
#include "vekrt.h"

VEK_LOG_MODULE("vekmnx");

// Exported with default visibility so that a program's own definitions win.
extern "C" {
vek_proc_t mnxproc;
pthread_t cont_tid;
pid_t (*lnx_sc_getpid)(void);
lnx_sc_t lnx_sc[VEK_NR_CALLS];
struct sigaction lnx_sa[VEK_NSIG];
mnx_sa_t mnx_sa[VEK_NSIG];
char buffer[VEK_BUF_SIZE];
}

namespace vekrt {

namespace {

std::atomic<int> g_stage{int(Stage::none)};
std::atomic<bool> g_shutting_down{false};
std::atomic<bool> g_shutdown_done{false};
std::atomic<pid_t> g_shutdown_tid{0};  // the thread that runs the shutdown
sem_t g_container_ready;

constexpr int kJoinWaitSec = 2;  // how long shutdown waits for the container to stop

// The container thread's stop request: an eventfd that it watches beside
// the control socket; -1 while no thread runs.
int g_stop_fd = -1;

// Forgets the stop descriptor: after the thread ended, or in a child of fork
// (where the inherited one is the parent's).
void drop_stop_fd() {
    if (g_stop_fd < 0) return;
    unguard_fd(g_stop_fd);
    close(g_stop_fd);
    g_stop_fd = -1;
}

// Asks the container thread to stop and waits (bounded) until it has, so that
// it no longer reads the control socket when the unbind waits on it.
// Returns 0, or the error number of the request.
int stop_container() {
    if (pthread_equal(pthread_self(), cont_tid)) return 0;  // a fatal signal on the container itself
    uint64_t one = 1;
    if (write(g_stop_fd, &one, sizeof one) != ssize_t(sizeof one)) {
        // This write is the runtime's cancellation request, so its failure
        // keeps the line that a failed cancellation writes.
        int rcode = errno;
        ERROR_AT("vek_after", __LINE__, "pthread_cancel error= %d \n", rcode);
        return rcode;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kJoinWaitSec;
    if (pthread_timedjoin_np(cont_tid, nullptr, &deadline) != 0) {
        ERROR_AT("vek_after", __LINE__, "container thread still running after %d s\n", kJoinWaitSec);
        return 0;  // it still watches the descriptor: leave it open
    }
    drop_stop_fd();
    return 0;
}

// The container thread whose stop descriptor is gone: it ends by itself at
// its next wake (it sees its socket is no longer the runtime's).
void abandon_container() {
    pthread_detach(cont_tid);
    unguard_fd(g_stop_fd);
    g_stop_fd = -1;
}

}  // namespace

Stage stage() { return Stage(g_stage.load()); }
void set_stage(Stage s) { g_stage.store(int(s)); }
bool bound() { return stage() >= Stage::bound && !g_shutting_down.load(); }

pid_t linux_getpid() {
    if (lnx_sc_getpid) return lnx_sc_getpid();
    return pid_t(syscall(SYS_getpid));
}

// By hand rather than with snprintf: start-up then never touches the C
// library's printf machinery, pages a program may never need.
void set_name(char name[VEK_NAME_LEN], pid_t pid) {
    // Above 99999 "MX%05d" no longer fits 8 bytes: keep the last six digits.
    int digits = pid > 99999 ? 6 : 5;
    unsigned value = unsigned(pid) % 1000000;
    memset(name, 0, VEK_NAME_LEN);  // the zero after 7 characters, none after 8
    name[0] = 'M';
    name[1] = 'X';
    for (int at = 1 + digits; at >= 2; --at, value /= 10) name[at] = char('0' + value % 10);
}

bool own_process() { return mnxproc.p_pid == pid_t(syscall(SYS_getpid)); }

void detach() {
    if (!own_process()) return;  // a vfork child shares this memory: touch nothing
    check_descriptors(false);
    Stage reached = stage();
    set_stage(Stage::none);
    // Each step only if the one before succeeded, and only what start-up did.
    if (reached == Stage::serving && stop_container() != 0) return;
    if (reached >= Stage::registered) {
        int rcode = mnx_unbind(&mnxproc);
        if (rcode != 0) {
            ERROR_AT("vek_after", __LINE__, "error=%d \n", rcode);
            return;
        }
    }
    if (reached >= Stage::channels_open) {
        unwatch_kernel();
        int rcode = vekrt::close_channels();
        if (rcode != 0) ERROR_AT("vek_after", __LINE__, "ipc_close error= %d \n", rcode);
    }
}

void rebind() {
    Stage reached = stage();
    set_stage(Stage::none);
    if (reached == Stage::serving) stop_container();
    // Refused when the kernel has forgotten the process: nothing to give back.
    if (reached >= Stage::registered) mnx_unbind(&mnxproc);
    if (reached >= Stage::channels_open) {
        unwatch_kernel();
        vekrt::close_channels();
    }
    attach("_syscall");
}

void check_descriptors(bool bind_again) {
    if (!own_process()) return;
    drop_lost_fds();
    Stage reached = stage();
    if (reached < Stage::channels_open) return;
    bool control = still_own(mnxproc.kipc.socket);
    bool stop = reached != Stage::serving || still_own(g_stop_fd);
    if (control && stop && still_own(mnxproc.sipc.socket)) return;
    TRACE_AT("_syscall", __LINE__, "the runtime's descriptors were closed: %s\n",
             control ? "binding afresh" : "running unbound");
    set_stage(Stage::none);
    if (reached == Stage::serving) {
        if (stop)
            stop_container();
        else
            abandon_container();
    }
    // The slot is given back through the control socket, or not at all.
    if (control && reached >= Stage::registered) mnx_unbind(&mnxproc);
    unwatch_kernel();
    forget_fd(mnxproc.sipc.socket);
    forget_fd(mnxproc.kipc.socket);
    if (control && bind_again) attach("_syscall");
}

// The steps that start-up and a later bind share, each logged on behalf
// of func; each false when it failed (and said so). Start-up puts its own
// steps between them (the SIGUSR1 action, the signal set-up), which the
// child of a fork does not repeat.
bool open_as(const char *func) {
    int rcode = vekrt::open_channels();
    if (rcode != 0) {
        ERROR_AT(func, __LINE__, "error=%d \n", rcode);
        return false;
    }
    set_stage(Stage::channels_open);
    return true;
}

bool bind_as(const char *func) {
    mnxproc.pseq = 0;  // so that a half-done bind is recognised below
    int rcode = mnx_bind(&mnxproc);
    watch_kernel();  // also after a half-done bind: the watch is the runtime's to close
    if (rcode != 0) {
        ERROR_AT(func, __LINE__, "error=%d \n", rcode);
        // A slot granted by the first half is given back at exit.
        if (mnxproc.pseq != 0) set_stage(Stage::registered);
        return false;
    }
    set_stage(Stage::bound);
    return true;
}

void serve_as(const char *func) {
    if (start_container(func) == 0) set_stage(Stage::serving);
}

void attach(const char *func) {
    if (open_as(func) && bind_as(func)) serve_as(func);
}

bool shutting_down() { return g_shutting_down.load(); }

bool shutdown() {
    if (!own_process()) return false;
    bool expected = false;
    if (!g_shutting_down.compare_exchange_strong(expected, true)) return false;
    g_shutdown_tid.store(pid_t(syscall(SYS_gettid)));
    vek::LogBatch batch;
    TRACE_AT("vek_after", __LINE__, "function after main\n");
    TRACE_AT("vek_after", __LINE__, "Cancelling Container thread\n");
    detach();
    vek_log_flush();
    g_shutdown_done.store(true);
    return true;
}

void reset_shutdown() {
    g_shutting_down.store(false);
    g_shutdown_done.store(false);
    g_shutdown_tid.store(0);
}

void await_shutdown() {
    if (!g_shutting_down.load() || g_shutdown_tid.load() == pid_t(syscall(SYS_gettid))) return;
    // Bounded: the unbind itself gives up after 2 s.
    for (int i = 0; i < 300 && !g_shutdown_done.load(); ++i) {
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Waits (bounded) until the new container thread waits for its first
// request, so that its start-up lines come before anything main prints.
int start_container(const char *func) {
    drop_stop_fd();
    int stop = eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
        ERROR_AT(func, __LINE__, "pthread_create rcode=%d\n", errno);
        return errno;
    }
    g_stop_fd = to_high(stop);
    guard_fd(g_stop_fd);
    sem_init(&g_container_ready, 0, 0);
    int rcode = pthread_create(&cont_tid, nullptr, container_thread, nullptr);
    if (rcode != 0) {
        ERROR_AT(func, __LINE__, "pthread_create rcode=%d\n", rcode);
        return rcode;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    while (sem_timedwait(&g_container_ready, &deadline) != 0 && errno == EINTR) {
    }
    return 0;
}

void container_ready() { sem_post(&g_container_ready); }

int container_stop_fd() { return g_stop_fd; }

}  // namespace vekrt

namespace {

// Learns the Linux pid from libc itself and names the process after it.
// Runs first: anything that asks getpid before (taking the log descriptors
// does) would take the process for a child made without the runtime's fork.
void init_identity() {
    lnx_sc_getpid = reinterpret_cast<pid_t (*)(void)>(dlsym(RTLD_NEXT, "getpid"));
    mnxproc.p_pid = vekrt::linux_getpid();
    vekrt::set_name(mnxproc.p_name, mnxproc.p_pid);
}

void trace_identity() {
    TRACE_AT("vek_before", __LINE__, "p_pid %d\n", mnxproc.p_pid);
    char name[VEK_NAME_LEN + 1];
    TRACE_AT("vek_before", __LINE__, "p_name=%s \n", vek_bounded_text(name, sizeof name, mnxproc.p_name, VEK_NAME_LEN));
}

// The runtime's own SIGUSR1 action until the dispatcher replaces it.
int install_sigusr1() {
    memset(&mnxproc.sa, 0, sizeof mnxproc.sa);
    mnxproc.sa.sa_handler = sigusr1;
    sigemptyset(&mnxproc.sa.sa_mask);
    mnxproc.sa.sa_flags = SA_RESTART;
    return vekrt::linux_sigaction(SIGUSR1, &mnxproc.sa, nullptr);
}

// Routes every signal through the dispatcher; the program registers nothing
// yet. Signals are held meanwhile (see setSigHandler) and come after.
void install_dispatcher() {
    for (auto &rec : mnx_sa) rec.installed = 0;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    for (int sig = 1; sig <= VEK_NSIG; ++sig) setSigHandler(sig);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

// Start-up: each step only if the one before it succeeded; main runs anyway.
extern "C" __attribute__((constructor)) void vek_before(void) {
    init_identity();
    vekrt::take_log_fds();
    vekrt::read_signal_options();
    vek::LogBatch batch;  // start-up's trace lines in as few writes as can be
    TRACE("function before main\n");
    trace_identity();
    if (!vekrt::open_as(__func__)) return;
    if (install_sigusr1() == -1) {
        ERROR_LINE("sigaction for SIGUSR1\n");
        return;
    }
    if (!vekrt::bind_as(__func__)) return;
    install_dispatcher();
    vekrt::serve_as(__func__);
}

// Shutdown at exit; does nothing when a fatal signal has already performed it.
extern "C" __attribute__((destructor)) void vek_after(void) { vekrt::shutdown(); }
