// vekpm: the process manager's stand-in. Bound as "pm" (process number and
// endpoint 0), it answers GETPID with the caller's MINIX pid, FORK with the
// child's new MINIX pid, forgets a process the system task reports dead, and
// refuses every other request with a negative error number.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <array>

#include "minixpids.h"
#include "pmoptions.h"
#include "vek/kcall.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("vekpm");

namespace {

constexpr int kSlots = NR_TASKS + NR_PROCS;

// The MINIX pid given to the process at one endpoint. A slot's endpoint
// changes with every bind, so a new process in the slot gets a new pid.
struct PidEntry {
    int endpoint = NONE;
    int pid = 0;
};

std::array<PidEntry, kSlots> g_pids;
int g_next_pid = kFirstMinixPid;

// Table index of an endpoint: its process number + NR_TASKS; -1 when invalid.
int slot_of(int endpoint) {
    return vek_endpoint_in_range(endpoint) ? vek_endpoint_nr(endpoint) + NR_TASKS : -1;
}

// A MINIX pid that no bound process holds.
int new_pid() {
    return take_minix_pid(&g_next_pid, [](int pid) {
        for (const PidEntry &e : g_pids)
            if (e.pid == pid) return true;
        return false;
    });
}

// The caller's MINIX pid, allocated at its first GETPID.
int pid_of(int endpoint) {
    int slot = slot_of(endpoint);
    if (slot < 0) return -EINVAL;
    PidEntry &e = g_pids[size_t(slot)];
    if (e.endpoint != endpoint) e = PidEntry{endpoint, new_pid()};
    return e.pid;
}

void forget(int p_nr) {
    if (p_nr < -NR_TASKS || p_nr >= NR_PROCS) return;
    g_pids[size_t(p_nr + NR_TASKS)] = PidEntry{};
}

// The answer's m_type for request m, or false when m gets no answer.
bool serve(const message &m, int *answer) {
    switch (m.m_type) {
    case MNX_GETPID:
        *answer = pid_of(m.m_source);
        NOTICE("GETPID from endpoint=%d: pid=%d\n", m.m_source, *answer);
        return true;
    case MNX_FORK:
        *answer = new_pid();
        NOTICE("FORK from endpoint=%d: child pid=%d\n", m.m_source, *answer);
        return true;
    case PROC_DEAD:
        // Only the system task reports deaths; anybody else is not believed.
        if (m.m_source == SYSTEM) {
            forget(m.m_u.m_m1.m1i1);
            NOTICE("process p_nr=%d is dead\n", m.m_u.m_m1.m1i1);
        } else {
            NOTICE("PROC_DEAD from endpoint=%d ignored\n", m.m_source);
        }
        return false;
    default:
        if (vek_message_is_notification(&m)) return false;  // it waits for no answer
        *answer = -ENOSYS;
        NOTICE("request type=%d from endpoint=%d refused: %d\n", m.m_type, m.m_source, *answer);
        return true;
    }
}

// How long vekpm waits for a kernel that has not opened its ports yet (both
// started at once, in the background): a kernel serves within a second.
constexpr int kKernelWaitSeconds = 5;

// 0 once a trusted kernel holds the ports; saying so first when it waits.
int wait_for_kernel() {
    int rcode = mnx_wait_kernel(0);
    if (rcode != VEK_ETIMEDOUT) return rcode;
    say_waiting_for_kernel(kKernelWaitSeconds);
    return mnx_wait_kernel(kKernelWaitSeconds * 1000);
}

// Binds as "pm" (the kernel gives that name process number 0), with the
// call library's thread answering the kernel's liveness probes: vekpm runs
// without the runtime, and without them the system task would declare an
// idle pm dead.
int bind_pm(vek_proc_t *pm) {
    int rcode = wait_for_kernel();
    if (rcode != 0) return rcode;
    rcode = mnx_open("pm", pm);
    if (rcode != 0) {
        ERROR_LINE("mnx_open rcode=%d\n", rcode);
        return rcode;
    }
    if (pm->p_endpoint != PM_PROC_NR) {
        ERROR_LINE("bound at endpoint %d, not %d\n", pm->p_endpoint, PM_PROC_NR);
        mnx_close(pm);
        return -1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (int status = parse_pm_options(argc, argv); status >= 0) return status;
    // Lines go where VEK_NOTICES and VEK_TRACE say. vekpm never redirects
    // its output: when both streams are one file (or /dev/null) its
    // gathered lines take one write.
    vek_log_from_environment(STDOUT_FILENO, STDERR_FILENO, 0, nullptr, nullptr);
    static vek_proc_t pm;
    if (int rcode = bind_pm(&pm); rcode != 0) {
        explain_bind_failure(rcode);
        return 1;
    }
    NOTICE("vekpm bound as pm (endpoint %d)\n", pm.p_endpoint);
    // The loop gathers its lines (the calls', the notices'): they go out
    // each time pm waits for the next request, after its answer has left,
    // one write a request instead of one for each call and notice.
    vek::LogBatch batch;
    for (;;) {
        message m;
        int rcode = mnx_receive(ANY, &m, &pm);
        if (rcode != 0 && errno == ECONNRESET) {
            ERROR_LINE("vekkernel has ended: vekpm ends\n");
            return 1;
        }
        if (rcode != 0) {
            // Out of step with the kernel (or no socket): nothing resynchronises but a new bind.
            ERROR_LINE("mnx_receive rcode=%d\n", rcode);
            return 1;
        }
        int answer = 0;
        if (!serve(m, &answer)) continue;
        int caller = m.m_source;
        memset(&m, 0, sizeof m);
        m.m_type = answer;
        // An answer goes only to a caller waiting for it (a sendrec): a caller
        // that sent without waiting must not hold pm, and every program's
        // getpid with it, for as long as it pleases.
        rcode = mnx_sendnb(caller, &m, &pm);
        if (rcode != 0) ERROR_LINE("answer to %d dropped: rcode=%d\n", caller, rcode);
    }
}
