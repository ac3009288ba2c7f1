// Waiting for the kernel: a program started together with vekkernel (both in
// the background, as a script or a shell line starts them) asks for a kernel
// it trusts on the ports before it binds, instead of failing at once because
// the kernel has not opened them yet. mnx_bind itself retries nothing: a
// program run without a kernel must run unbound at once.
#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "kcall_kernel.h"
#include "vek/kcall.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("kcall");

namespace {

constexpr int kLookEveryMs = 20;  // how often the holder of the ports is looked at

// 0 when a trusted process holds the kernel's port of ipc; -ENOENT when
// nobody does, -EPERM when another user's process does, or the error of the
// lookup: the same check a bind makes before it sends, without its line.
int port_state(const ipc_t *ipc, uid_t *owner) {
    KernelSocket seen;
    int rc = kcall_kernel_socket(ipc, &seen);
    *owner = seen.uid;
    return rc;
}

// Both ports: the bind's first half goes to the control port, its second
// half to the IPC port, and the kernel opens them one after the other.
int kernel_state(const vek_proc_t *probe, uid_t *owner) {
    int rc = port_state(&probe->kipc, owner);
    return rc != 0 ? rc : port_state(&probe->sipc, owner);
}

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// True while the state may still change into a trusted kernel.
bool worth_waiting(int state) { return state == -ENOENT || state == -EPERM; }

void close_probe(vek_proc_t *probe) {
    if (probe->sipc.socket >= 0) close(probe->sipc.socket);
    if (probe->kipc.socket >= 0) close(probe->kipc.socket);
}

}  // namespace

extern "C" int mnx_wait_kernel(int timeout_ms) {
    vek_proc_t probe{};
    probe.kipc.socket = probe.sipc.socket = probe.ripc.socket = -1;
    int state = ipc_open(&probe);  // sockets connected to the ports: the lookup names them
    long long deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    uid_t owner = 0;
    if (state == 0) {
        while (worth_waiting(state = kernel_state(&probe, &owner)) && now_ms() < deadline)
            poll(nullptr, 0, kLookEveryMs);
    }
    close_probe(&probe);
    TRACE("timeout_ms=%d state=%d\n", timeout_ms, state);
    if (state == -ENOENT) return VEK_ETIMEDOUT;  // not yet: the caller says so, or waits longer
    if (state == -EPERM)
        ERROR_LINE("vekkernel's ports are held by uid %u, not root or this user (VEK_KERNEL_UID)\n",
                   unsigned(owner));
    else if (state != 0)
        ERROR_LINE("cannot tell who holds vekkernel's ports (errno %d)\n", -state);
    return state;
}
