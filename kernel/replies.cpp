// The one reply path: handlers collect the datagrams their request owes,
// and the dispatch shared by both channels sends them here.
#include <cstdlib>

#include "kernel.h"
#include "logshare.h"
#include "vekbinders.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

void replies_t::add(int socket, const sockaddr_in &to, const vek_msg_t &msg)
{
    // A request owes at most an answer of its own and one per slot: more
    // would be a broken table, not a reason to write past the array.
    if (count == NR_SLOTS + 1)
        std::abort();
    item[count++] = reply_t{socket, to, msg};
}

void replies_t::append(const replies_t &more)
{
    for (int i = 0; i < more.count; i++)
        add(more.item[i].socket, more.item[i].to, more.item[i].msg);
}

void replies_t::answer(const ipc_t *req, int code)
{
    vek_msg_t m = req->vekmsg;
    m.code = code;
    add(req->socket, req->addr, m);
}

int send_replies(const replies_t &out, const char *module, const char *func, send_batch_t *gather)
{
    int result = 0;
    for (int i = 0; i < out.count; i++) {
        const reply_t &r = out.item[i];
        ipc_t ipc{};
        ipc.socket = r.socket;
        ipc.addr = r.to;
        ipc.vekmsg = r.msg;
        int rc = gather != nullptr ? svr_send_staged(&ipc, gather) : svr_send(&ipc);
        if (rc < 0) {
            vek_log_error(module, func, __LINE__, "svr_send rcode=%d", rc);
            result = rc;
        }
    }
    return result;
}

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
