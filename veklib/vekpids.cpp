// The process's own MINIX pid in the calls that take a pid. getpid answers
// the MINIX pid (and so does a shell's $$), which Linux does not know: the
// process-manager numbers lie above every Linux pid, so such a pid reaches
// nobody rather than an unrelated process. Here the process's own MINIX pid
// is turned into its Linux pid on the way in (kill $$, setpgid($$, $$)), and
// its own Linux pid into the MINIX one where a call answers it as a process
// group or session (bash compares getpgrp() with $$). The MINIX pids of the
// process's ancestors up to its last exec are known too (a subshell's
// `kill $$` names its parent shell); other MINIX pids are left as they are.
#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "vekrt.h"

namespace {

std::atomic<pid_t> g_minix_pid{0};

// A MINIX pid and the Linux pid of the process it was given to.
struct KnownPid {
    pid_t minix = 0;
    pid_t linux_pid = 0;
};

// The ancestors' pids, inherited through fork (nearest last); an exec
// starts afresh. Beyond kMaxAncestors the farthest are forgotten.
constexpr int kMaxAncestors = 8;
KnownPid g_ancestors[kMaxAncestors];
int g_ancestor_count;
pid_t g_minix_owner;  // the Linux pid g_minix_pid was given to

template <class Fn>
Fn libc(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

pid_t own_linux_pid() { return pid_t(syscall(SYS_getpid)); }

// pid, or the Linux pid when pid is this process's MINIX pid or an ancestor's.
pid_t to_linux(pid_t pid) {
    pid_t mine = g_minix_pid.load();
    if (mine > 0 && pid == mine) return own_linux_pid();
    for (int i = 0; i < g_ancestor_count && pid > 0; ++i)
        if (g_ancestors[i].minix == pid) return g_ancestors[i].linux_pid;
    return pid;
}

// pid, or the MINIX pid when pid is this process's Linux pid.
pid_t to_minix(pid_t pid) {
    pid_t mine = g_minix_pid.load();
    return mine > 0 && pid == own_linux_pid() ? mine : pid;
}

// kill's target: a pid, or a process group as its negation.
pid_t target_to_linux(pid_t pid) { return pid < -1 ? -to_linux(-pid) : to_linux(pid); }

}  // namespace

pid_t vekrt::own_minix_pid() { return g_minix_pid.load(); }
void vekrt::remember_minix_pid(pid_t pid) {
    g_minix_owner = own_linux_pid();
    g_minix_pid.store(pid);
}

void vekrt::forget_minix_pid() {
    pid_t parents = g_minix_pid.exchange(0);
    if (parents <= 0) return;
    if (g_ancestor_count == kMaxAncestors) {
        for (int i = 1; i < kMaxAncestors; ++i) g_ancestors[i - 1] = g_ancestors[i];
        --g_ancestor_count;
    }
    g_ancestors[g_ancestor_count++] = KnownPid{parents, g_minix_owner};
}

extern "C" int kill(pid_t pid, int sig) noexcept {
    static auto real = libc<int (*)(pid_t, int)>("kill");
    return real(target_to_linux(pid), sig);
}

extern "C" int killpg(pid_t pgrp, int sig) noexcept {
    static auto real = libc<int (*)(pid_t, int)>("killpg");
    return real(to_linux(pgrp), sig);
}

extern "C" int sigqueue(pid_t pid, int sig, const union sigval value) noexcept {
    static auto real = libc<int (*)(pid_t, int, const union sigval)>("sigqueue");
    return real(to_linux(pid), sig, value);
}

extern "C" int setpgid(pid_t pid, pid_t pgid) noexcept {
    static auto real = libc<int (*)(pid_t, pid_t)>("setpgid");
    return real(to_linux(pid), to_linux(pgid));
}

extern "C" pid_t getpgid(pid_t pid) noexcept {
    static auto real = libc<pid_t (*)(pid_t)>("getpgid");
    pid_t pgid = real(to_linux(pid));
    return pgid < 0 ? pgid : to_minix(pgid);
}

extern "C" pid_t getpgrp(void) noexcept {
    static auto real = libc<pid_t (*)(void)>("getpgrp");
    return to_minix(real());
}

extern "C" pid_t getsid(pid_t pid) noexcept {
    static auto real = libc<pid_t (*)(pid_t)>("getsid");
    pid_t sid = real(to_linux(pid));
    return sid < 0 ? sid : to_minix(sid);
}

extern "C" pid_t tcgetpgrp(int fd) noexcept {
    static auto real = libc<pid_t (*)(int)>("tcgetpgrp");
    pid_t pgrp = real(fd);
    return pgrp < 0 ? pgrp : to_minix(pgrp);
}

extern "C" int tcsetpgrp(int fd, pid_t pgrp) noexcept {
    static auto real = libc<int (*)(int, pid_t)>("tcsetpgrp");
    return real(fd, to_linux(pgrp));
}
