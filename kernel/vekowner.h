// Who owns the socket a datagram came from. The kernel knows a process by
// the address of its sockets; these functions tie such an address to a Linux
// user and process, so that a binding can be checked against the pid it
// claims and a later datagram against the binding's user.
//
// The socket is found through the socket-diagnostics netlink interface
// (inet_diag for UDP), which gives its owning uid and inode; whether a pid
// holds that inode is read from the pid's descriptor table in /proc, which
// the kernel can see only for its own user's processes unless it runs as
// root.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

struct sock_owner_t {
    uid_t uid;     // the socket's owner (the user that created it)
    ino_t inode;   // the socket's inode, as /proc/PID/fd shows it: socket:[inode]
};

// Finds the UDP socket that receives what the kernel sends from `local` (one
// of its own channel addresses) to `peer` (a source address it received
// from). 0 with *owner filled, or a negative error number (-ENOENT: no such
// socket; another: the interface failed).
int udp_socket_owner(const sockaddr_in &peer, const sockaddr_in &local, sock_owner_t *owner);

// How many descriptors a binding check reads past the one the binder
// names: a check must not cost more when the process holds many.
constexpr int OWNER_SCAN_LIMIT = 64;

// 1 when process pid holds the socket inode among its descriptors, 0 when it
// does not, or a negative error number when its descriptor table cannot be
// read (-EACCES: another user's process; -ENOENT: no such process).
// Descriptor named_fd (when >= 0) is read first, with one link read; then at
// most scan_limit entries of the table, in its order.
int pid_holds_socket(pid_t pid, ino_t inode, int named_fd = -1, int scan_limit = -1);

// True when uid is one of the process's user ids (real, effective, saved or
// file-system), read from /proc/PID (its owner) or /proc/PID/status; false
// also when it has none.
bool pid_has_uid(pid_t pid, uid_t uid);

// The pid of a process that holds the socket inode, or -1 when none is
// visible (searched over every process in /proc).
pid_t socket_holder(ino_t inode);

// The pid of a process holding the UDP socket bound to `local` (one of the
// kernel's fixed addresses), or -1 when none is found.
pid_t udp_port_holder(const sockaddr_in &local);

// The pid of a process holding the Unix socket bound to the abstract name
// (without its leading zero byte), or -1 when none is visible: the name's
// unconnected socket (the listener) from /proc/net/unix, then its holder.
pid_t unix_name_holder(const char *abstract_name);
