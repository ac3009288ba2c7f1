// The kernel's own tasks as MINIX processes: how each binds, and how the
// start-up learns that both did. The system task and the clock bind through
// the control channel and the IPC channel like any process; start-up waits
// for them (serving the control channel meanwhile, which only the main
// thread serves) and ends the kernel when either could not bind or the
// clock's timer could not start: a kernel without its tasks would serve,
// but never probe, never time out a silent process, never answer a times
// request.
#include <atomic>
#include <cstring>

#include "tasks.h"
#include "vek/kcall.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("main");

namespace {

// Written once by the system-task thread, read by the start-up.
int set_up_result = 0;
std::atomic<bool> set_up_done{false};

}  // namespace

int bind_task(vek_proc_t *proc, const char *name, const task_lines_t &lines)
{
    proc->p_pid = kpid;
    std::memset(proc->p_name, 0, VEK_NAME_LEN);  // 8 characters at most, no terminating zero then
    std::memcpy(proc->p_name, name, strnlen(name, VEK_NAME_LEN));
    vek_log_trace(lines.module, lines.func, __LINE__, "%.8s: Initializing  %d IPC...\n",
                  proc->p_name, proc->p_pid);
    int rc = ipc_open(proc);
    if (rc != 0) {
        vek_log_error(lines.module, lines.func, __LINE__, "ipc_open: error:%d \n", rc);
        return rc;
    }
    vek_log_trace(lines.module, lines.func, __LINE__, "Binding to %s\n", lines.kernel_name);
    rc = mnx_bind(proc);
    if (rc != 0)
        vek_log_error(lines.module, lines.func, __LINE__, "mnx_bind: error:%d \n", rc);
    return rc;
}

void tasks_set_up(int rc)
{
    set_up_result = rc;
    set_up_done.store(true, std::memory_order_release);
}

bool tasks_result(int *rc)
{
    if (!set_up_done.load(std::memory_order_acquire))
        return false;
    *rc = set_up_result;
    return true;
}
