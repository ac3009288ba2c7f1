/* The socket-diagnostics lookup of a socket, one home for its request:
 * the kernel asks it who owns a binder's socket, a process who owns the
 * socket at the kernel's address, vekweb who holds the other end of a
 * connection. */
#ifndef VEK_VEKDIAG_H
#define VEK_VEKDIAG_H

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One exact-lookup request of the UDP table, sent as it stands. */
struct vek_diag_request {
    struct nlmsghdr nlh;
    struct inet_diag_req_v2 req;
};

/* The request for the socket that would receive a datagram from `from` to
 * `to`. The interface names the remote end "src" and the local end "dst"
 * for this lookup. The caller sets nlh.nlmsg_seq when it matches answers. */
static inline struct vek_diag_request vek_udp_receiver_request(const struct sockaddr_in *from,
                                                               const struct sockaddr_in *to)
{
    struct vek_diag_request r;
    memset(&r, 0, sizeof r);
    r.nlh.nlmsg_len = sizeof r;
    r.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.nlh.nlmsg_flags = NLM_F_REQUEST;
    r.req.sdiag_family = AF_INET;
    r.req.sdiag_protocol = IPPROTO_UDP;
    r.req.idiag_states = ~0U;
    r.req.id.idiag_src[0] = from->sin_addr.s_addr;
    r.req.id.idiag_sport = from->sin_port;
    r.req.id.idiag_dst[0] = to->sin_addr.s_addr;
    r.req.id.idiag_dport = to->sin_port;
    r.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return r;
}

/* The request for the TCP socket whose own (local) end is `local` and whose
 * remote end is `remote`: for TCP the interface names the socket's own end
 * "src", the other way round from the UDP lookup above. */
static inline struct vek_diag_request vek_tcp_socket_request(const struct sockaddr_in *local,
                                                             const struct sockaddr_in *remote)
{
    struct vek_diag_request r = vek_udp_receiver_request(local, remote);
    r.req.sdiag_protocol = IPPROTO_TCP;
    return r;
}

#ifdef __cplusplus
}
#endif

#endif
