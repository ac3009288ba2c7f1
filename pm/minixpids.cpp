#include "minixpids.h"

namespace {

int after(int pid) { return pid == INT_MAX ? kFirstMinixPid : pid + 1; }

}  // namespace

int take_minix_pid(int *next, const std::function<bool(int)> &in_use)
{
    int pid = *next < kFirstMinixPid ? kFirstMinixPid : *next;
    // Every pid of the range in use would loop for ever: a process manager
    // holds at most one per slot, far fewer than the range.
    while (in_use(pid))
        pid = after(pid);
    *next = after(pid);
    return pid;
}
