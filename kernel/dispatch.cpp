// The dispatch both channels share: the request's user for the log's
// shares, its trace line, the lock, the liveness reset, the handler, the
// datagrams it owes sent, and the table's invariants checked.
#include "dispatch.h"

#include "logshare.h"
#include "proctable.h"
#include "vekbinders.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

namespace {

// The Linux user behind a request from `from` naming endpoint: the binder's
// of the bound slot whose recorded socket it is, else not known.
long source_user(int endpoint, const sockaddr_in &from)
{
    if (!vek_endpoint_in_range(endpoint))
        return LOG_UNKNOWN_USER;
    const kproc_t *rp = proc_addr(vek_endpoint_nr(endpoint));
    if (slot_is_free(rp) || rp->p_endpoint != endpoint ||
        (!vek_same_addr(&rp->p_ipc_addr, &from) && !vek_same_addr(&rp->p_ctrl_addr, &from)))
        return LOG_UNKNOWN_USER;
    return static_cast<long>(binder_uid(rp));
}

}  // namespace

void dispatch_request(ipc_t *req, replies_t (*serve)(ipc_t *), const char *module,
                      const char *func, send_batch_t *gather)
{
    const vek_msg_t *m = &req->vekmsg;
    std::lock_guard<std::mutex> lock(kernel_mutex);
    // The request's lines are its user's (the log's share of each user):
    // known from the binding whose recorded socket sent it, or from the
    // owner the control loop found for a BIND's socket.
    long hint = log_share_user();
    long user = source_user(m->p_endpoint, req->addr);
    log_share_set_user(user != LOG_UNKNOWN_USER || hint == LOG_NO_USER ? user : hint);
    vek_log_trace(module, func, __LINE__, "Request: code=%X spid=%d seq=%d\n", m->code, m->spid,
                  static_cast<int>(m->seq));
    reset_liveness_from(m->p_endpoint, req->addr);
    send_replies(serve(req), module, func, gather);
    check_table_after_dispatch(module, func);
    log_share_set_user(LOG_NO_USER);
}
