// Which kernel a process trusts. The kernel's ports are unprivileged: once
// it has ended, any local user may bind them and answer in its place. So a
// process binds only to a kernel whose socket is owned by root, by its own
// user, or by the user VEK_KERNEL_UID names, and it watches the kernel's
// process: after that process has ended, a call fails instead of being sent
// to whoever holds the ports now, until a fresh bind to a trusted kernel.
#include "kcall_kernel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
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

}  // namespace

int kcall_trust_kernel(const char *func, const ipc_t *ipc) {
    uid_t owner = 0;
    int rcode = ipc_peer_owner(ipc, &owner);
    if (rcode == -ENOENT) return 0;  // nobody listens: the send says so at once
    if (rcode != 0) {
        ERROR_AT(func, __LINE__, "cannot tell who holds vekkernel's port %d (errno %d): not bound\n",
                 int(ntohs(ipc->addr.sin_port)), -rcode);
        return rcode;
    }
    if (trusted_uid(owner)) return 0;
    ERROR_AT(func, __LINE__, "vekkernel's port %d is held by uid %u, not root or this user (VEK_KERNEL_UID): not bound\n",
             int(ntohs(ipc->addr.sin_port)), unsigned(owner));
    return -EPERM;
}

void kcall_watch_kernel(pid_t kpid) {
    int old = ipc_kernel_watch();
    int fd = int(syscall(SYS_pidfd_open, kpid, 0));
    ipc_watch_kernel(fd);  // none (-1) on a host without pidfds: calls wait as they did
    if (old >= 0 && old != fd) close(old);
}

bool kcall_kernel_ended() {
    int fd = ipc_kernel_watch();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool kcall_trusted_owner(uid_t uid) { return trusted_uid(uid); }
