// The end of a binding: releasing a slot (unbind or death), the death
// verdict and its report to pm. This sits above the table and the binders:
// the table frees slots and knows nobody's policy, the binders report a
// process's end through the callback the kernel hands them at start-up,
// and both the system task's liveness pass and the pidfd watch reach the
// same verdict here.
#include <cstring>

#include "binding.h"
#include "rendezvous.h"
#include "vekbinders.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("main");

namespace {

constexpr int REPORT_QUEUE_SIZE = 16;

// Process numbers of dead processes not yet reported to pm, oldest first;
// under kernel_mutex (the liveness pass and the pidfd watch both add).
int reports[REPORT_QUEUE_SIZE];
int report_count = 0;

void drop_first_report()
{
    std::memmove(reports, reports + 1, sizeof reports[0] * (REPORT_QUEUE_SIZE - 1));
    --report_count;
}

// Keeps a report for pm; when the queue is full the oldest one is dropped,
// with an error line under the verdict's module and function.
void queue_report(int p_nr, const char *module, const char *func)
{
    if (report_count == REPORT_QUEUE_SIZE) {
        vek_log_error(module, func, __LINE__, "PROC_DEAD report of p_nr=%d dropped: queue full\n",
                      reports[0]);
        drop_first_report();
    }
    reports[report_count++] = p_nr;
}

// The report of p_nr's death handed to pm at once when pm waits for a
// message from the system task: added to out as the system task's own
// non-blocking send would deliver it. False when pm does not wait.
bool report_now(int p_nr, replies_t &out)
{
    ipc_t req{};
    req.socket = svr_channel_socket(SVR_IPC);
    req.vekmsg.p_nr = SYSTEM;
    req.vekmsg.p_endpoint = SYSTEM;
    req.vekmsg.srcdst = PM_PROC_NR;
    message m{};
    m.m_source = SYSTEM;
    m.m_type = PROC_DEAD;
    m.m_u.m_m1.m1i1 = p_nr;
    return deliver_if_waiting(out, &req, proc_addr(PM_PROC_NR), proc_addr(SYSTEM), m);
}

}  // namespace

void release_slot(kproc_t *rp, replies_t &out)
{
    forget_binder(rp);
    free_slot(rp, out);
}

void release_all_slots()
{
    std::lock_guard<std::mutex> lock(kernel_mutex);
    // Every wait is dropped first: nobody is owed an answer at a reset, and
    // a table broken on purpose (a test's) has no queue left to walk.
    for (kproc_t &rp : kproc) {
        rp.p_senders = rp.p_next_sender = nullptr;
        if (!slot_is_free(&rp))
            rp.p_rts_flags = 0;
    }
    for (kproc_t &rp : kproc) {
        replies_t dropped;
        if (!slot_is_free(&rp))
            release_slot(&rp, dropped);
    }
    init_proc_table();
}

replies_t declare_dead(kproc_t *rp, const char *module, const char *func)
{
    char name[VEK_ESCAPED_SIZE(VEK_NAME_LEN)];
    vek_log_notice(module, func, __LINE__, "Proccess[%d]:%s is DEAD\n", rp->p_nr,
                   vek_bounded_text(name, sizeof name, rp->p_name, VEK_NAME_LEN));
    replies_t out;
    release_slot(rp, out);
    // Reports go oldest first: a new one overtakes none that waits.
    if (report_count > 0 || !report_now(rp->p_nr, out))
        queue_report(rp->p_nr, module, func);
    return out;
}

void binder_died(kproc_t *rp)
{
    send_replies(declare_dead(rp, vek_log_module_, "binder_ended"), vek_log_module_,
                 "binder_ended");
}

int first_report()
{
    std::lock_guard<std::mutex> lock(kernel_mutex);
    return report_count > 0 ? reports[0] : -1;
}

void report_delivered(int p_nr)
{
    std::lock_guard<std::mutex> lock(kernel_mutex);
    if (report_count > 0 && reports[0] == p_nr)  // not dropped by a full queue meanwhile
        drop_first_report();
}
