// The IPC server thread: serves the IPC channel one request at a time, and
// the IPC-channel half of a process's binding.
#include <cstring>

#include "kernel.h"
#include "vekaddr.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("vekipcsvr");

ipc_t ipcs_ipc;
vek_proc_t ipcs_proc;

namespace {

// True once the slot's current binding has recorded an IPC address (the
// control-channel bind clears it).
bool has_ipc_addr(const kproc_t *rp)
{
    return rp->p_ipc_addr.sin_family == AF_INET;
}

}  // namespace

// Fills the IPC server's own descriptor.
void init_ipcsvr()
{
    TRACE("Initializing ipcsver thread...\n");
    ipcs_proc.p_pid = kpid;
    std::memset(ipcs_proc.p_name, 0, VEK_NAME_LEN);
    std::memcpy(ipcs_proc.p_name, "ipcsvr", 6);
}

// Serves the IPC channel until a receive fails; ends with that code.
void *ipcsvr_thread(void *)
{
    TRACE("IPC SERVER THREAD Starting\n");
    init_ipcsvr();
    // Each request's trace lines are gathered and written in one go when the
    // thread next waits for a request: whole, in order, and cheap.
    vek_log_batch_begin();
    for (;;) {
        NOTICE("\n\nWaiting Request message...\n");
        int rc = svr_rcv(&ipcs_ipc);
        if (rc < 0) {
            ERROR_LINE(" svr_rcv rcode=%d", rc);
            return reinterpret_cast<void *>(static_cast<intptr_t>(rc));
        }
        ipc_dispatch(&ipcs_ipc);
    }
}

// Serves one IPC-channel request held in ipcs->vekmsg, under the lock.
void ipc_dispatch(ipc_t *ipcs)
{
    const vek_msg_t *m = &ipcs->vekmsg;
    TRACE("Request: code=%X spid=%d seq=%d\n", m->code, m->spid, static_cast<int>(m->seq));
    std::lock_guard<std::mutex> lock(kernel_mutex);
    switch (m->code) {
    case SEND:
        vek_mini_send(ipcs);
        break;
    case RECEIVE:
        vek_mini_receive(ipcs);
        break;
    case SENDREC:
        vek_mini_sendrec(ipcs);
        break;
    case NOTIFY:
        vek_mini_notify(ipcs);
        break;
    case BIND:
        ipc_bind(ipcs);
        break;
    default:
        do_badrqst(ipcs);
        break;
    }
}

// Records the IPC address of a process bound on the control channel and
// answers BIND_ACK. Once a binding has an IPC address, only that address
// may bind again: otherwise any socket could name the endpoint, guess the
// sequence number and take the process's messages. Caller holds the lock.
int ipc_bind(ipc_t *ipc)
{
    vek_msg_t *m = &ipc->vekmsg;
    TRACE("code=%X spid=%d seq=%d p_nr=%d p_endpoint=%d\n", m->code, m->spid,
          static_cast<int>(m->seq), m->p_nr, m->p_endpoint);
    int p = check_endpoint(m->p_endpoint);
    if (p == NONE) {
        ERROR_LINE("Bad endpoint rcode=%d\n", NONE);
        return NONE;
    }
    kproc_t *rp = proc_addr(p);
    // Only the slot's current endpoint binds: one of an earlier process in
    // the slot, or a foreign socket once the address is recorded, would
    // take the binding's messages.
    bool foreign = has_ipc_addr(rp) && !same_addr(rp->p_ipc_addr, ipc->addr);
    if (m->p_endpoint != rp->p_endpoint || foreign)
        return check_registered(nullptr, ipc);
    int rc;
    if ((rc = check_registered(rp, ipc)) != 0 || (rc = check_sequence(rp, ipc)) != 0 ||
        (rc = check_notready(rp, ipc)) != 0)
        return rc;
    char name[VEK_NAME_LEN + 1];
    TRACE("IPC Binding pid=%d p_endpoint=%d p_nr=%d p_name=%s \n", rp->p_lpid, rp->p_endpoint,
          rp->p_nr, vek_bounded_text(name, sizeof name, rp->p_name, VEK_NAME_LEN));
    rp->p_ipc_addr = ipc->addr;
    rp->hello = 0;  // the receive could not know this address yet
    rp->dead = 0;
    m->code = BIND_ACK;
    m->p_nr = SYSTEM;
    m->p_endpoint = rp->p_endpoint;
    m->seq = rp->kseq;
    rc = svr_send(ipc);
    if (rc < 0) {
        ERROR_LINE("svr_send rcode=%d", rc);
        return rc;
    }
    return 0;
}
