// vekkernel: start-up and the control loop on the main thread.
#include <pthread.h>
#include <unistd.h>

#include "binding.h"
#include "logshare.h"
#include "servers.h"
#include "tasks.h"
#include "vekbinders.h"
#include "vekoptions.h"
#include "vekstatus.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("main");

namespace {

pthread_t ipcs_tid;
pthread_t syst_tid;

// Starts one kernel thread for init_kernel; 0 or pthread_create's error number.
int start_thread(pthread_t *tid, void *(*entry)(void *))
{
    int rc = pthread_create(tid, nullptr, entry, nullptr);
    if (rc != 0)
        ERROR_AT("init_kernel", __LINE__, "pthread_create rcode=%d\n", rc);
    return rc;
}

// How often start-up looks whether the tasks are set up while it serves.
constexpr int TASK_POLL_MS = 10;

// The kernel's own tasks bind through the control channel, which only this
// thread serves: until the system task reports that it and the clock are
// set up, start-up serves the channel itself. 0, or the failing step's code.
int serve_until_tasks_set_up()
{
    int rc;
    while (!tasks_result(&rc)) {
        int got = ctrl_receive(&ctrl_ipc, TASK_POLL_MS);
        if (got < 0)
            return got;
        if (got == 1)
            ctrl_dispatch(&ctrl_ipc);
    }
    if (rc != 0)
        ERROR_LINE("kernel tasks not set up: rcode=%d\n", rc);
    return rc;
}

}  // namespace

// Opens both channels, builds the table, starts the IPC server, the system
// task (which binds itself and the clock) and the signal thread, and waits
// for the tasks' binding. 0, or the failing step's code.
int init_kernel()
{
    // Before any thread exists, so that every thread inherits the mask and
    // the tick and the dump run only on the signal thread.
    block_kernel_signals();
    int rc = svr_open(&ctrl_ipc, &ipcs_ipc);
    if (rc != 0) {
        ERROR_LINE("svr_open rcode=%d", rc);
        return rc;
    }
    // The status socket's name is taken before any thread starts: a kernel
    // that another process keeps from its status interface does not start.
    if ((rc = open_status_socket()) != 0)
        return rc;
    kpid = getpid();
    init_proc_table();
    binders_init(&ctrl_ipc, binder_died);
    if ((rc = start_thread(&ipcs_tid, ipcsvr_thread)) != 0)
        return rc;
    if ((rc = start_thread(&syst_tid, systask_thread)) != 0)
        return rc;
    if ((rc = start_signal_thread()) != 0)
        return rc;
    if ((rc = serve_until_tasks_set_up()) != 0)
        return rc;
    start_status_thread();  // vekps and vekweb read the table through it
    NOTICE("VEKKERNEL IPC server initialized (PID=%d)\n", kpid);
    return 0;
}

// Serves the control channel until a receive fails; returns that code.
int main(int argc, char **argv)
{
    if (int status = parse_kernel_options(argc, argv); status >= 0)
        return status;
    // The kernel never redirects its output: when both streams are one file
    // (or /dev/null) each thread's gathered lines take one write.
    vek_log_set_fds(STDOUT_FILENO, STDERR_FILENO);
    log_share_install();  // before any thread traces
    int rc = init_kernel();
    if (rc != 0) {
        explain_ports_in_use();
        explain_status_name_in_use();
        return rc;
    }
    vek_log_batch_begin();  // one write per request; flushed before each receive
    for (;;) {
        flush_refusals();
        NOTICE("\n\nWaiting Request message...\n");
        // The loop never waits past a deadline (an awaited block, a bind
        // to complete), and a datagram that is not a request is taken aside.
        // The deadlines are looked at between batches, not at every request.
        do {
            rc = ctrl_receive(&ctrl_ipc, ctrl_batch_pending() ? 0 : ctrl_timeouts());
        } while (rc == 0);
        if (rc < 0) {
            ERROR_LINE(" svr_rcv rcode=%d", rc);
            return rc;
        }
        ctrl_dispatch(&ctrl_ipc);
    }
}
