// The system task (-2): a MINIX process on a kernel thread that answers
// times requests and runs one liveness pass per clock notification.
//
// The pass works on the table under kernel_mutex, but the report of a dead
// process to pm is a MINIX call, which the IPC server must serve: it is made
// after the lock is released. Every message the task sends, answers and
// reports alike, is a non-blocking send (SENDNB): the kernel delivers it
// only to a partner waiting for it at that moment, deciding under its lock,
// so neither a requester that does not wait nor a missing or busy pm ever
// holds the task up. Reports that find pm away wait in a small queue for
// the next pass.
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "kernel.h"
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
constexpr int REPORT_QUEUE_SIZE = 16;
constexpr int PM_BUSY_POLLS = 20;     // after a report, how often to look for pm again
constexpr useconds_t PM_BUSY_POLL_US = 10000;

// Process numbers of dead processes not yet reported to pm, oldest first;
// under kernel_mutex, since the pidfd watch reports deaths too.
int reports[REPORT_QUEUE_SIZE];
int report_count = 0;

// Keeps a report for pm; when the queue is full the oldest one is dropped.
void queue_report(int p_nr)
{
    if (report_count == REPORT_QUEUE_SIZE) {
        ERROR_AT("do_hello", __LINE__, "PROC_DEAD report of p_nr=%d dropped: queue full\n",
                 reports[0]);
        std::memmove(reports, reports + 1, sizeof reports[0] * (REPORT_QUEUE_SIZE - 1));
        --report_count;
    }
    reports[report_count++] = p_nr;
}

void drop_first_report()
{
    std::memmove(reports, reports + 1, sizeof reports[0] * (REPORT_QUEUE_SIZE - 1));
    --report_count;
}

// The oldest queued report, or -1 when there is none.
int first_report()
{
    std::lock_guard<std::mutex> lock(kernel_mutex);
    return report_count > 0 ? reports[0] : -1;
}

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
            std::lock_guard<std::mutex> lock(kernel_mutex);
            if (report_count > 0 && reports[0] == p_nr)  // not dropped by a full queue meanwhile
                drop_first_report();
            served = true;
            polls = 0;
            continue;
        }
        if (rc != ENOTREADY || !served || ++polls > PM_BUSY_POLLS)
            return;
        usleep(PM_BUSY_POLL_US);
    }
}

// The report of p_nr's death handed to pm at once when pm waits for the
// system task: added to out as the system task's message, as its own send
// would deliver it. False when pm does not wait. Caller holds kernel_mutex.
bool report_now(int p_nr, replies_t &out)
{
    kproc_t *pm = proc_addr(PM_PROC_NR);
    if (slot_is_free(pm) || (pm->p_rts_flags & (SENDING | RECEIVING | REPLY_WAIT)) != RECEIVING ||
        (pm->p_getfrom_e != ANY && pm->p_getfrom_e != SYSTEM))
        return false;
    vek_msg_t m{};
    m.code = RECEIVE_ACK;
    m.seq = pm->kseq;
    m.p_nr = SYSTEM;
    m.p_endpoint = SYSTEM;
    m.srcdst = PM_PROC_NR;
    m.mnxmsg.m_source = SYSTEM;
    m.mnxmsg.m_type = PROC_DEAD;
    m.mnxmsg.m_u.m_m1.m1i1 = p_nr;
    pm->p_rts_flags &= static_cast<uint16_t>(~RECEIVING);
    out.add(ipcs_ipc.socket, pm->p_ipc_addr, m);
    return true;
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
    veksys.p_pid = kpid;
    std::strncpy(veksys.p_name, "system", VEK_NAME_LEN);
    TRACE("%.8s: Initializing  %d IPC...\n", veksys.p_name, veksys.p_pid);
    int rc = ipc_open(&veksys);
    if (rc != 0) {
        ERROR_LINE("ipc_open: error:%d \n", rc);
        return rc;
    }
    TRACE("Binding to vekkernel\n");
    rc = mnx_bind(&veksys);
    if (rc != 0) {
        ERROR_LINE("mnx_bind: error:%d \n", rc);
        return rc;
    }
    return 0;
}

// The system task's thread: set up, start the clock, serve until a receive
// fails. A failed answer concerns one requester only and is not the end.
void *systask_thread(void *)
{
    TRACE("SYSTASK THREAD Starting\n");
    init_systask();
    init_clock();
    message m{};
    for (;;) {
        TRACE("Waiting Request message...\n");
        int rc = mnx_receive(ANY, &m, &veksys);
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
                declare_dead(&rp);
    }
    send_reports();
    return false;
}

// The death verdict, of the liveness pass or of the pidfd watch: the
// notice, the slot freed (whoever waited on it answered), and the report to
// pm: at once when pm waits for it and no earlier report is queued (reports
// go oldest first), else queued for the system task.
void declare_dead(kproc_t *rp)
{
    char name[VEK_ESCAPED_SIZE(VEK_NAME_LEN)];
    NOTICE_AT("do_hello", __LINE__, "Proccess[%d]:%s is DEAD\n", rp->p_nr,
              vek_bounded_text(name, sizeof name, rp->p_name, VEK_NAME_LEN));
    replies_t out;
    free_slot(rp, out);
    if (report_count > 0 || !report_now(rp->p_nr, out))
        queue_report(rp->p_nr);
    send_replies(out, vek_log_module_, "do_hello");
}
