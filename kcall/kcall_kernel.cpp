// Which kernel a process trusts. The kernel's ports are unprivileged: once
// it has ended, any local user may bind them and answer in its place. So a
// process sends a bind only to a kernel whose socket it has seen, owned by
// root, by its own user, or by the user VEK_KERNEL_UID names; it believes
// the answer only when that very socket (the same inode) still holds the
// address afterwards; and it watches the kernel's process: after that
// process has ended, a call fails instead of being sent to whoever holds the
// ports now, until a fresh bind to a trusted kernel.
#include "kcall_kernel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vek/vekipc.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("kcall");

namespace {

// The user VEK_KERNEL_UID names, or -1 when it names none.
long named_kernel_uid() {
    const char *text = getenv("VEK_KERNEL_UID");
    if (text == nullptr || *text == '\0') return -1;
    char *end;
    long uid = strtol(text, &end, 10);
    return *end == '\0' && uid >= 0 ? uid : -1;
}

bool trusted_uid(uid_t uid) { return uid == 0 || uid == getuid() || uid == geteuid() || long(uid) == named_kernel_uid(); }

int port_of(const ipc_t *ipc) { return int(ntohs(ipc->addr.sin_port)); }

// "/proc/PID" into path, by hand rather than with snprintf: every bind
// comes here, and a program that never prints would otherwise have the C
// library's printf machinery paged in for it.
void proc_path(char path[32], pid_t pid) {
    char digits[12];
    int n = 0;
    for (unsigned v = unsigned(pid); n == 0 || v != 0; v /= 10) digits[n++] = char('0' + v % 10);
    memcpy(path, "/proc/", 6);
    for (int i = 0; i < n; ++i) path[6 + i] = digits[n - 1 - i];
    path[6 + n] = '\0';
}

// True when pid's process runs as owner (or as root): /proc/PID belongs to
// the process's effective user.
bool runs_as(pid_t pid, uid_t owner) {
    char path[32];
    proc_path(path, pid);
    struct stat st;
    return stat(path, &st) == 0 && (st.st_uid == owner || st.st_uid == 0);
}

bool ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

int kcall_kernel_socket(const ipc_t *ipc, KernelSocket *seen) {
    int rcode = ipc_peer_socket(ipc, &seen->uid, &seen->inode);
    if (rcode != 0) return rcode;
    return trusted_uid(seen->uid) ? 0 : -EPERM;
}

int kcall_trust_kernel(const char *func, const ipc_t *ipc, KernelSocket *seen) {
    int rcode = kcall_kernel_socket(ipc, seen);
    if (rcode == -ENOENT)
        ERROR_AT(func, __LINE__, "vekkernel is not running at %s: nothing listens on port %d: not bound\n", VEK_HOST,
                 port_of(ipc));
    else if (rcode == -EPERM)
        ERROR_AT(func, __LINE__, "vekkernel's port %d is held by uid %u, not root or this user (VEK_KERNEL_UID): not bound\n",
                 port_of(ipc), unsigned(seen->uid));
    else if (rcode != 0)
        ERROR_AT(func, __LINE__, "cannot tell who holds vekkernel's port %d (errno %d): not bound\n", port_of(ipc),
                 -rcode);
    return rcode;
}

int kcall_same_kernel(const char *func, const ipc_t *ipc, const KernelSocket &before) {
    KernelSocket now;
    int rcode = ipc_peer_socket(ipc, &now.uid, &now.inode);
    if (rcode == 0 && now.inode == before.inode && now.uid == before.uid) return 0;
    ERROR_AT(func, __LINE__, "vekkernel's port %d changed hands while it answered (socket %lu, now %s%lu): not bound\n",
             port_of(ipc), before.inode, rcode == 0 ? "" : "none ", rcode == 0 ? now.inode : 0UL);
    return rcode == 0 || rcode == -ENOENT ? -EPERM : rcode;
}

void kcall_watch_kernel(const char *func, pid_t kpid, uid_t owner) {
    int old = ipc_kernel_watch();
    int fd = int(syscall(SYS_pidfd_open, kpid, 0));
    // The pidfd first, then the owner: a pid reused in between shows as the
    // first process having ended.
    if (fd >= 0 && (!runs_as(kpid, owner) || ended(fd))) {
        ERROR_AT(func, __LINE__, "pid %d named by vekkernel is no live process of uid %u: its end is not watched\n",
                 int(kpid), unsigned(owner));
        close(fd);
        fd = -1;
    }
    ipc_watch_kernel(fd);  // none (-1) on a host without pidfds: calls wait as they did
    if (old >= 0 && old != fd) close(old);
}

bool kcall_kernel_ended() {
    int fd = ipc_kernel_watch();
    return fd >= 0 && ended(fd);
}

