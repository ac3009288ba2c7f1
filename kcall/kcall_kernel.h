// The kernel a process talks to (kcall's own; nothing here is exported).
#pragma once

#include <sys/types.h>

#include "vek/vekminix.h"

#define KCALL_HIDDEN __attribute__((visibility("hidden")))

// 0 when the socket holding the kernel's address of ipc belongs to root, to
// the process's own user or to VEK_KERNEL_UID; otherwise an error line on
// behalf of func and a negative result: the process does not bind there.
KCALL_HIDDEN int kcall_trust_kernel(const char *func, const ipc_t *ipc);
// True when a kernel socket owned by uid is trusted: root, the process's own
// user or VEK_KERNEL_UID.
KCALL_HIDDEN bool kcall_trusted_owner(uid_t uid);
// Watches the kernel's process kpid (the sender of the bind's answer): every
// receive that waits for it fails once it ends, and no call is sent after.
KCALL_HIDDEN void kcall_watch_kernel(pid_t kpid);
// True once the kernel watched since the last bind has ended.
KCALL_HIDDEN bool kcall_kernel_ended();
