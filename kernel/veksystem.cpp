// The system task (-2): a MINIX process on a kernel thread that answers
// times requests and runs one liveness pass per clock notification.
//
// The pass works on the table under kernel_mutex (the death verdict itself
// is vekdeath.cpp's), but a queued report of a dead process to pm is a
// MINIX call, which the IPC server must serve: it is made after the lock is
// released. Every message the task sends, answers and
// reports alike, is a non-blocking send (SENDNB): the kernel delivers it
// only to a partner waiting for it at that moment, deciding under its lock,
// so neither a requester that does not wait nor a missing or busy pm ever
// holds the task up. Reports that find pm away wait in a small queue for
// the next pass.
#include <unistd.h>

#include <mutex>

#include "binding.h"
#include "tasks.h"
#include "vekbinders.h"
#include "vek/kcall.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("veksystem");

vek_proc_t veksys;

namespace {

constexpr int T_USER_TIME = 1234;
constexpr int T_SYSTEM_TIME = 5678;
constexpr uint32_t PROBE_AFTER = 2;   // a slot is probed when hello passes it
constexpr uint32_t DEAD_AFTER = 2;    // declared dead when dead passes it
constexpr int PM_BUSY_POLLS = 20;     // after a report, how often to look for pm again
constexpr useconds_t PM_BUSY_POLL_US = 10000;

// Sends the queued reports, oldest first, while pm takes them. pm busy with
// the previous one is given a short while; pm away keeps them queued.
void send_reports()
{
    bool served = false;
    int polls = 0;
    for (int p_nr; (p_nr = first_report()) != -1;) {
        message m{};
        m.m_type = PROC_DEAD;
        m.m_u.m_m1.m1i1 = p_nr;
        int rc = mnx_sendnb(PM_PROC_NR, &m, &veksys);
        if (rc == 0) {
            report_delivered(p_nr);
            served = true;
            polls = 0;
            continue;
        }
        if (rc != ENOTREADY || !served || ++polls > PM_BUSY_POLLS)
            return;
        usleep(PM_BUSY_POLL_US);
    }
}

// One slot's turn in the pass: count, probe. True when the process has now
// gone unanswered past the death threshold. Caller holds kernel_mutex.
bool probe_slot(kproc_t *rp)
{
    if (++rp->hello <= PROBE_AFTER)
        return false;
    if (send_container(rp, HELLO, 0) != 0)
        return false;  // a probe that did not go out does not count
    return ++rp->dead > DEAD_AFTER;
}

// A request type the system task serves and its handler, which returns
// true when the message, filled in, goes back to the sender as the answer.
struct systask_call_t {
    int m_type;
    bool (*handler)(message *m);
};

const systask_call_t systask_calls[] = {
    {TIMES_CALL, do_times},
};

// Serves the message in hand: by its type from the table, else as the
// clock's notification by its source, else refused with a notice. True
// when it is to be answered.
bool serve_request(message *m)
{
    for (const systask_call_t &call : systask_calls)
        if (call.m_type == m->m_type)
            return call.handler(m);
    if (m->m_source == CLOCK)
        return do_hello();
    NOTICE_AT("systask_thread", __LINE__, "Bad request: rqst=%d\n", m->m_type);
    return false;
}

// Sends the answer to src, which only a requester waiting for it (a
// sendrec) gets; any other is dropped with an error line.
void answer(int src, message *m)
{
    int rc = mnx_sendnb(src, m, &veksys);
    if (rc != 0)
        ERROR_AT("systask_thread", __LINE__, " mnx_send: rcode=%d: answer to %d dropped\n", rc, src);
}

}  // namespace

// Binds the system task as "system" (-2). 0 or the failing call's result.
int init_systask()
{
    TRACE("Initializing systask task...\n");
    return bind_task(&veksys, "system", task_lines_t{vek_log_module_, __func__, "vekkernel"});
}

// The system task's thread: set up itself and the clock, tell the start-up
// how that went (a failure ends the kernel, and this thread with it), then
// serve until a receive fails. A failed answer concerns one requester only
// and is not the end.
void *systask_thread(void *)
{
    TRACE("SYSTASK THREAD Starting\n");
    int rc = init_systask();
    if (rc == 0)
        rc = init_clock();
    tasks_set_up(rc);
    if (rc != 0)
        return nullptr;
    message m{};
    for (;;) {
        TRACE("Waiting Request message...\n");
        rc = mnx_receive(ANY, &m, &veksys);
        if (rc != 0) {
            ERROR_LINE("mini_receive %d\n", rc);
            return nullptr;
        }
        int src = m.m_source;
        TRACE("Request received: rqst=%d\n", m.m_type);
        if (!serve_request(&m))
            continue;
        TRACE("srcdst=%d m_type=%d m_source=%d\n", src, m.m_type, m.m_source);
        answer(src, &m);
    }
}

// Fills the times answer; m_type stays TIMES_CALL. True: answer it.
bool do_times(message *m)
{
    m->m_u.m_m4.m4l1 = T_USER_TIME;
    m->m_u.m_m4.m4l2 = T_SYSTEM_TIME;
    m->m_u.m_m4.m4l5 = get_uptime();
    TRACE("T_USER_TIME=%d T_SYSTEM_TIME=%d T_BOOT_TICKS=%d \n", m->m_u.m_m4.m4l1,
          m->m_u.m_m4.m4l2, m->m_u.m_m4.m4l5);
    return true;
}

// One liveness pass over the bound slots, then the reports to pm. False: a
// notification gets no answer.
bool do_hello()
{
    TRACE("Hello check\n");
    {
        std::lock_guard<std::mutex> lock(kernel_mutex);
        for (kproc_t &rp : kproc)
            if (!slot_is_free(&rp) && (binder_lost_socket(&rp) || probe_slot(&rp)))
                send_replies(declare_dead(&rp, vek_log_module_, __func__), vek_log_module_,
                             __func__);
        check_table_after_dispatch(vek_log_module_, __func__);
    }
    send_reports();
    return false;
}
