// Socket ownership through the socket-diagnostics interface and /proc.
#include "vekowner.h"

#include "vek/vekdiag.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// A netlink socket of the socket-diagnostics family; -errno on failure.
int open_diag_socket()
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd < 0 ? -errno : fd;
}

// Reads the answer numbered seq of an exact lookup (an earlier one that
// came late is skipped): 0 with *owner, or -errno.
int read_answer(int fd, uint32_t seq, sock_owner_t *owner)
{
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        ssize_t n;
        do {
            n = recv(fd, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return -errno;
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto *e = static_cast<nlmsgerr *>(NLMSG_DATA(h));
                return e->error != 0 ? e->error : -ENOENT;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                continue;
            auto *m = static_cast<inet_diag_msg *>(NLMSG_DATA(h));
            owner->uid = m->idiag_uid;
            owner->inode = m->idiag_inode;
            return 0;
        }
    }
}

// The socket that receives datagrams sent from `from` to `to`. Each thread
// keeps its diagnostics socket open: a bind is checked with one request
// and one answer, no socket set up and torn down each time.
int lookup_receiver(const sockaddr_in &from, const sockaddr_in &to, sock_owner_t *owner)
{
    thread_local int fd = -1;
    thread_local uint32_t seq = 0;
    if (fd < 0 && (fd = open_diag_socket()) < 0) {
        int rc = fd;
        fd = -1;
        return rc;
    }
    vek_diag_request r = vek_udp_receiver_request(&from, &to);
    r.nlh.nlmsg_seq = ++seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int rc = 0;
    if (sendto(fd, &r, sizeof r, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        rc = -errno;
    else
        rc = read_answer(fd, r.nlh.nlmsg_seq, owner);
    if (rc != 0 && rc != -ENOENT) {  // start afresh after a failure of the channel itself
        close(fd);
        fd = -1;
    }
    return rc;
}

// True when the descriptor link names the socket inode.
bool names_socket(const char *link, ino_t inode)
{
    return std::string(link) == "socket:[" + std::to_string(inode) + "]";
}

// True when descriptor fd of the table at dir (/proc/PID/fd) is the socket
// inode; false when it is another file, none, or cannot be read (the
// table's scan then says why).
bool fd_names_socket(const std::string &dir, int fd, ino_t inode)
{
    char link[64];
    std::string path = dir + "/" + std::to_string(fd);
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0)
        return false;
    link[n] = '\0';
    return names_socket(link, inode);
}

}  // namespace

int udp_socket_owner(const sockaddr_in &peer, const sockaddr_in &local, sock_owner_t *owner)
{
    return lookup_receiver(local, peer, owner);
}

int pid_holds_socket(pid_t pid, ino_t inode, int named_fd, int scan_limit)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (named_fd >= 0 && fd_names_socket(dir, named_fd, inode))
        return 1;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -errno;
    int found = 0;
    for (int read = 0; scan_limit < 0 || read < scan_limit;) {
        dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] == '.')
            continue;
        read++;
        char link[64];
        ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = '\0';
        if (names_socket(link, inode)) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

bool pid_has_uid(pid_t pid, uid_t uid)
{
    // The owner of /proc/PID is the process's effective uid, or root when
    // the process is not dumpable: one stat settles an ordinary user without
    // the kernel formatting the whole status file, but a root owner proves
    // nothing. Otherwise one read of that file.
    char dir[32];
    std::snprintf(dir, sizeof dir, "/proc/%d", static_cast<int>(pid));
    struct stat st{};
    if (uid != 0 && stat(dir, &st) == 0 && st.st_uid == uid)
        return true;
    std::string path = std::string(dir) + "/status";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char *line = std::strstr(text, "\nUid:");
    unsigned long ids[4];
    if (line == nullptr ||
        std::sscanf(line + 1, "Uid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) != 4)
        return false;
    for (unsigned long id : ids)
        if (id == uid)
            return true;
    return false;
}

pid_t socket_holder(ino_t inode)
{
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return -1;
    pid_t holder = -1;
    while (dirent *e = readdir(d)) {
        char *end;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        if (pid_holds_socket(static_cast<pid_t>(pid), inode) == 1) {
            holder = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(d);
    return holder;
}

pid_t udp_port_holder(const sockaddr_in &local)
{
    // Any remote end will do: the lookup finds the socket bound to `local`.
    sockaddr_in anyone{};
    anyone.sin_family = AF_INET;
    anyone.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    anyone.sin_port = htons(9);
    sock_owner_t owner{};
    if (lookup_receiver(anyone, local, &owner) != 0)
        return -1;
    return socket_holder(owner.inode);
}

pid_t unix_name_holder(const char *abstract_name)
{
    // Columns: Num RefCount Protocol Flags Type St Inode Path; an abstract
    // name shows as @name. A connection the listener accepted carries its
    // name too, but is connected (St 03): the listener is unconnected (01).
    FILE *f = std::fopen("/proc/net/unix", "re");
    if (f == nullptr)
        return -1;
    std::string want = std::string("@") + abstract_name;
    char line[512];
    unsigned long inode = 0;
    while (inode == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long ino = 0;
        unsigned state = 0;
        char path[256] = "";
        if (std::sscanf(line, "%*s %*s %*s %*s %*s %x %lu %255s", &state, &ino, path) == 3 &&
            want == path && state == 1)
            inode = ino;
    }
    std::fclose(f);
    return inode == 0 ? -1 : socket_holder(static_cast<ino_t>(inode));
}
