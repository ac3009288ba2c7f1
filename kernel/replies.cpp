// The one reply path: handlers collect the datagrams their request owes,
// and the dispatch shared by both channels sends them here.
#include <cstdlib>

#include "transport.h"
#include "vek/veklog.h"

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
