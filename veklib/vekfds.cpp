// The runtime's own descriptors: where its lines go (private copies of
// descriptors 1 and 2 taken at start, or VEK_NOTICES) and its sockets. All
// sit at high numbers, close-on-exec, so that the program's descriptors stay
// its own: the runtime never writes to or reads from a descriptor that the
// program opened. They are guarded too: the program's close, close_range,
// closefrom, dup2 and dup3 leave them alone (a daemon that closes every
// descriptor above 2 and opens its own must not have the container thread
// read its data), as if the program had never had them.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "vek/vekipc.h"
#include "vek/veklib.h"
#include "vek/veklog.h"
#include "vekrt.h"

VEK_LOG_MODULE("vekmnx");

namespace vekrt {

namespace {

// The guarded descriptors; -1 marks a free entry.
constexpr int kMaxOwn = 8;
std::atomic<int> g_own[kMaxOwn] = {-1, -1, -1, -1, -1, -1, -1, -1};

template <class Fn>
Fn libc_fn(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

constexpr int kReserved = 32;  // descriptors kept below the limit for the runtime

// The lowest number the runtime's descriptors take: just under the soft
// limit, where a program that opens files never gets to.
int find_high_base() {
    rlimit lim{};
    rlim_t top = 1024;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) top = lim.rlim_cur;
    if (top > 65536) top = 65536;
    return top > kReserved + 3 ? int(top) - kReserved : 3;
}

int high_base() {
    static int base = find_high_base();
    return base;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Where notices go, as VEK_NOTICES says: stdout (the default), stderr, none
// or the path of a file to append to. Returns a high descriptor or -1.
int notice_fd(int out, int err) {
    const char *where = getenv("VEK_NOTICES");
    if (where == nullptr || *where == '\0' || strcmp(where, "stdout") == 0) return out;
    if (strcmp(where, "stderr") == 0) return err;
    if (strcmp(where, "none") == 0) return -1;
    int fd = open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        ERROR_AT("vek_before", __LINE__, "VEK_NOTICES=%s: open errno=%d\n", where, errno);
        return -1;
    }
    return to_high(fd);
}

}  // namespace

bool is_own(int fd) {
    if (fd < 0) return false;
    for (auto &own : g_own)
        if (own.load(std::memory_order_relaxed) == fd) return true;
    return false;
}

void guard_fd(int fd) {
    if (fd < 0 || is_own(fd)) return;
    for (auto &own : g_own) {
        int free_entry = -1;
        if (own.compare_exchange_strong(free_entry, fd)) return;
    }
}

void unguard_fd(int fd) {
    for (auto &own : g_own) {
        int expected = fd;
        own.compare_exchange_strong(expected, -1);
    }
}

int to_high(int fd) {
    if (fd < 0) return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, high_base());
    if (high < 0) return fd;  // no room up there: keep it where it is
    close(fd);
    return high;
}

int open_channels() {
    int rcode = ipc_open(&mnxproc);
    if (rcode != 0) return rcode;
    mnxproc.kipc.socket = to_high(mnxproc.kipc.socket);
    mnxproc.sipc.socket = mnxproc.ripc.socket = to_high(mnxproc.sipc.socket);
    guard_fd(mnxproc.kipc.socket);
    guard_fd(mnxproc.sipc.socket);
    return 0;
}

namespace {
int g_kernel_pidfd = -1;
}  // namespace

void watch_kernel(pid_t kpid) {
    unwatch_kernel();
    int fd = int(syscall(SYS_pidfd_open, kpid, 0));
    if (fd < 0) return;  // an old host, or no such process: calls wait as they did
    g_kernel_pidfd = to_high(fd);
    guard_fd(g_kernel_pidfd);
    ipc_watch_kernel(g_kernel_pidfd);
}

void unwatch_kernel() {
    if (g_kernel_pidfd < 0) return;
    ipc_watch_kernel(-1);
    unguard_fd(g_kernel_pidfd);
    close(g_kernel_pidfd);
    g_kernel_pidfd = -1;
}

int close_channels() {
    unguard_fd(mnxproc.kipc.socket);
    unguard_fd(mnxproc.sipc.socket);
    return ipc_close(&mnxproc);
}

void take_log_fds() {
    int out = is_open(STDOUT_FILENO) ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, high_base()) : -1;
    int err = is_open(STDERR_FILENO) ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, high_base()) : -1;
    vek_log_set_fds(out, err);  // so that a bad VEK_NOTICES is reported there
    int notices = notice_fd(out, err);
    vek_log_set_fds(notices, err);
    if (out >= 0 && out != notices) close(out);
    guard_fd(notices);
    guard_fd(err);
}

namespace {

// Closes first..last (flags as close_range) but the guarded descriptors.
int close_range_but_own(unsigned first, unsigned last, int flags) {
    static auto real = libc_fn<int (*)(unsigned, unsigned, int)>("close_range");
    if (real == nullptr) return errno = ENOSYS, -1;
    int own[kMaxOwn], n = 0;
    for (auto &o : g_own) {
        int fd = o.load();
        if (fd >= 0 && unsigned(fd) >= first && unsigned(fd) <= last) own[n++] = fd;
    }
    for (int i = 1; i < n; ++i)  // a handful: insertion sort
        for (int j = i; j > 0 && own[j - 1] > own[j]; --j) std::swap(own[j - 1], own[j]);
    unsigned from = first;
    for (int i = 0; i < n; ++i) {
        if (unsigned(own[i]) > from && real(from, unsigned(own[i]) - 1, flags) != 0) return -1;
        from = unsigned(own[i]) + 1;
    }
    if (from <= last && from != 0 && real(from, last, flags) != 0) return -1;
    return 0;
}

}  // namespace

}  // namespace vekrt

// The program's descriptor calls, with the runtime's descriptors left alone:
// for the program they do not exist (EBADF), and nothing may be put in
// their place (EBUSY, as dup2 answers in a race with open).
extern "C" int close(int fd) {
    static auto real = vekrt::libc_fn<int (*)(int)>("close");
    if (vekrt::is_own(fd)) return errno = EBADF, -1;
    return real(fd);
}

extern "C" int close_range(unsigned first, unsigned last, int flags) noexcept {
    if (first > last) return errno = EINVAL, -1;
    return vekrt::close_range_but_own(first, last, flags);
}

extern "C" void closefrom(int lowfd) noexcept {
    vekrt::close_range_but_own(unsigned(lowfd < 0 ? 0 : lowfd), ~0U, 0);
}

extern "C" int dup2(int oldfd, int newfd) noexcept {
    static auto real = vekrt::libc_fn<int (*)(int, int)>("dup2");
    if (vekrt::is_own(oldfd)) return errno = EBADF, -1;
    if (vekrt::is_own(newfd)) return errno = EBUSY, -1;
    return real(oldfd, newfd);
}

extern "C" int dup3(int oldfd, int newfd, int flags) noexcept {
    static auto real = vekrt::libc_fn<int (*)(int, int, int)>("dup3");
    if (vekrt::is_own(oldfd)) return errno = EBADF, -1;
    if (vekrt::is_own(newfd)) return errno = EBUSY, -1;
    return real(oldfd, newfd, flags);
}
