// The kernel a process talks to (kcall's own; nothing here is exported).
#pragma once

#include <sys/types.h>

#include "vek/vekminix.h"

#define KCALL_HIDDEN __attribute__((visibility("hidden")))

// The socket at one of the kernel's addresses, as seen at one moment.
struct KernelSocket {
    uid_t uid = 0;
    unsigned long inode = 0;
};

// The one trust check. 0 with *seen when the socket holding the kernel's
// address of ipc belongs to root, to the process's own user or to the user
// VEK_KERNEL_UID names; -ENOENT when nobody holds the address (nobody is
// not trusted: whoever binds it next would get the request), -EPERM when
// another user holds it, another negative error number when the host cannot
// tell. Writes no line: a caller waiting for a kernel may ask it often.
KCALL_HIDDEN int kcall_kernel_socket(const ipc_t *ipc, KernelSocket *seen);
// kcall_kernel_socket with an error line on behalf of func for any refusal:
// the process does not bind there.
KCALL_HIDDEN int kcall_trust_kernel(const char *func, const ipc_t *ipc, KernelSocket *seen);
// After the answer to a request sent on ipc came: 0 when the kernel's
// address is still held by the very socket seen before the request (the
// same inode), so that the answer is that socket's; otherwise an error line
// on behalf of func and a negative result (-EPERM when another socket holds
// it now): the answer may be anybody's and is not believed.
KCALL_HIDDEN int kcall_same_kernel(const char *func, const ipc_t *ipc, const KernelSocket &before);
// Watches the kernel's process kpid (named in the answer of a bind whose
// socket passed kcall_same_kernel; owner: that socket's user): every
// receive that waits for it fails once it ends, and no call is sent after.
// A pid that is no process of the socket's user is not watched (an error
// line on behalf of func).
KCALL_HIDDEN void kcall_watch_kernel(const char *func, pid_t kpid, uid_t owner);
// True once the kernel watched since the last bind has ended.
KCALL_HIDDEN bool kcall_kernel_ended();
