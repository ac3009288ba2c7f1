// Who holds the kernel's address: the owner of the UDP socket that receives
// what a channel sends, found through the socket-diagnostics interface
// (inet_diag for UDP), so that a process can tell whose program answers it,
// and by its inode whether the socket that answered is the one it saw.
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vek/vekdiag.h"
#include "vek/vekipc.h"

namespace {

// The owner and inode in the one answer of the lookup: 0, or a negative
// error number.
int socket_in_answer(int fd, uid_t *uid, unsigned long *inode) {
    alignas(nlmsghdr) char buf[4096];
    ssize_t n;
    do {
        n = recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
    for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, unsigned(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            int err = static_cast<nlmsgerr *>(NLMSG_DATA(h))->error;
            return err != 0 ? err : -ENOENT;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto *found = static_cast<inet_diag_msg *>(NLMSG_DATA(h));
            *uid = found->idiag_uid;
            *inode = found->idiag_inode;
            return 0;
        }
    }
    return -ENOENT;
}

}  // namespace

extern "C" int ipc_peer_socket(const ipc_t *ipc, uid_t *uid, unsigned long *inode) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(ipc->socket, reinterpret_cast<sockaddr *>(&local), &len) != 0) return -errno;
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -errno;
    vek_diag_request r = vek_udp_receiver_request(&local, &ipc->addr);
    sockaddr_nl netlink{};
    netlink.nl_family = AF_NETLINK;
    int rc = sendto(fd, &r, sizeof r, 0, reinterpret_cast<sockaddr *>(&netlink), sizeof netlink) < 0
                 ? -errno
                 : socket_in_answer(fd, uid, inode);
    close(fd);
    return rc;
}

extern "C" int ipc_peer_owner(const ipc_t *ipc, uid_t *uid) {
    unsigned long inode;
    return ipc_peer_socket(ipc, uid, &inode);
}
