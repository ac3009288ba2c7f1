// The runtime's own descriptors: where its lines go (private copies of
// descriptors 1 and 2 taken at start, or what VEK_NOTICES and VEK_TRACE name) and its
// sockets. All sit at high numbers, close-on-exec, so that the program's descriptors stay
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
#include <sys/stat.h>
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

// The guarded descriptors; -1 marks a free entry. Beside each, what it was
// when guarded: a program that closes descriptors behind the runtime's back
// (syscall(SYS_close_range)) may have the number reused for a file of its
// own, which the runtime must then neither read nor write.
constexpr int kMaxOwn = 8;
std::atomic<int> g_own[kMaxOwn] = {-1, -1, -1, -1, -1, -1, -1, -1};
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};
FileId g_own_id[kMaxOwn];

FileId id_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}

// Where the runtime's lines go now (-1: nowhere), as take_log_fds chose.
int g_notice_fd = -1;
int g_trace_fd = -1;
int g_kernel_pidfd = -1;  // the watch of the kernel's process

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

}  // namespace

bool is_own(int fd) {
    if (fd < 0) return false;
    for (auto &own : g_own)
        if (own.load(std::memory_order_relaxed) == fd) return true;
    return false;
}

void guard_fd(int fd) {
    if (fd < 0 || is_own(fd)) return;
    FileId id = id_of(fd);
    for (int i = 0; i < kMaxOwn; ++i) {
        int free_entry = -1;
        if (g_own[i].compare_exchange_strong(free_entry, fd)) {
            g_own_id[i] = id;
            return;
        }
    }
}

bool still_own(int fd) {
    if (fd < 0) return false;
    for (int i = 0; i < kMaxOwn; ++i) {
        if (g_own[i].load(std::memory_order_relaxed) != fd) continue;
        FileId now = id_of(fd);
        return now.ino != 0 && now.dev == g_own_id[i].dev && now.ino == g_own_id[i].ino;
    }
    return false;
}

void forget_fd(int fd) {
    if (still_own(fd)) {
        unguard_fd(fd);
        close(fd);
    } else {
        unguard_fd(fd);  // another file holds the number now: not the runtime's to close
    }
}

void drop_lost_fds() {
    int notices = still_own(g_notice_fd) ? g_notice_fd : -1;
    int trace = still_own(g_trace_fd) ? g_trace_fd : -1;
    if (notices != g_notice_fd || trace != g_trace_fd) {
        if (notices < 0) unguard_fd(g_notice_fd);
        if (trace < 0) unguard_fd(g_trace_fd);
        g_notice_fd = notices;
        g_trace_fd = trace;
        vek_log_set_fds(notices, trace);
    }
    if (g_kernel_pidfd >= 0 && !still_own(g_kernel_pidfd)) {
        ipc_watch_kernel(-1);
        unguard_fd(g_kernel_pidfd);
        g_kernel_pidfd = -1;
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

// The bind (kcall) opened the watch of the kernel's process: it moves to the
// runtime's range and is guarded like the sockets. A watch inherited from
// the parent (which kcall could not close, guarded) goes.
void watch_kernel() {
    int fd = ipc_kernel_watch();
    if (g_kernel_pidfd >= 0 && g_kernel_pidfd != fd) {
        unguard_fd(g_kernel_pidfd);
        close(g_kernel_pidfd);
    }
    g_kernel_pidfd = -1;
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

// Notices go where VEK_NOTICES says (standard output by default), trace
// and error lines where VEK_TRACE says (standard error by default); a file
// named there takes a high descriptor too.
void take_log_fds() {
    int out = is_open(STDOUT_FILENO) ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, high_base()) : -1;
    int err = is_open(STDERR_FILENO) ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, high_base()) : -1;
    int notices = -1, trace = -1;
    vek_log_from_environment(out, err, high_base(), &notices, &trace);
    g_notice_fd = notices;
    g_trace_fd = trace;
    if (out >= 0 && out != notices && out != trace) close(out);
    if (err >= 0 && err != notices && err != trace) close(err);
    guard_fd(notices);
    guard_fd(trace);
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
