// Finding the owner of the socket a datagram came from: its user and inode
// through the socket-diagnostics interface, and whether a pid holds it.
// The second user (nobody) needs root to become; without root that case is
// skipped.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "bound_udp.h"
#include "vekowner.h"
#include "vek/vekminix.h"

namespace {

constexpr uid_t kNobody = 65534;

// A UDP socket bound to the kernel's host with a port the host picks: it
// plays the kernel's channel.
struct Receiver : BoundUdp {
    Receiver() : BoundUdp(inet_addr(VEK_HOST)) {}
    // The source address of the next datagram.
    sockaddr_in source() const
    {
        char b;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        recvfrom(fd, &b, 1, 0, reinterpret_cast<sockaddr *>(&from), &len);
        return from;
    }
};

// An unbound socket that sends one byte to r, as a process's channel does.
int sender_to(const Receiver &r)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr *>(&r.addr), sizeof r.addr);
    return fd;
}

ino_t inode_of(int fd)
{
    struct stat st{};
    fstat(fd, &st);
    return st.st_ino;
}

TEST(SocketOwner, FindsTheUserAndInodeOfTheSendingSocket)
{
    Receiver kernel;
    int fd = sender_to(kernel);
    sock_owner_t owner{};
    ASSERT_EQ(0, udp_socket_owner(kernel.source(), kernel.addr, &owner));
    EXPECT_EQ(geteuid(), owner.uid);
    EXPECT_EQ(inode_of(fd), owner.inode);
    EXPECT_EQ(1, pid_holds_socket(getpid(), owner.inode));
    EXPECT_TRUE(pid_has_uid(getpid(), geteuid()));
    EXPECT_EQ(getpid(), socket_holder(owner.inode));
    close(fd);
}

TEST(SocketOwner, ASocketNoLongerOpenHasNoOwner)
{
    Receiver kernel;
    int fd = sender_to(kernel);
    sockaddr_in from = kernel.source();
    close(fd);
    sock_owner_t owner{};
    EXPECT_EQ(-ENOENT, udp_socket_owner(from, kernel.addr, &owner));
}

TEST(SocketOwner, AnotherProcessDoesNotHoldIt)
{
    Receiver kernel;
    int fd = sender_to(kernel);
    sock_owner_t owner{};
    ASSERT_EQ(0, udp_socket_owner(kernel.source(), kernel.addr, &owner));
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    // The child inherited the descriptor: close it there by holding a fresh
    // process instead, one that never had it.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    pid_t stranger = fork();
    if (stranger == 0) {
        close(fd);
        pause();
        _exit(0);
    }
    // Until the child has closed its copy it may still hold the socket.
    int held = 1;
    for (int i = 0; i < 200 && held == 1; i++) {
        held = pid_holds_socket(stranger, owner.inode);
        if (held == 1)
            usleep(5000);
    }
    EXPECT_EQ(0, held);
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
    EXPECT_EQ(-ENOENT, pid_holds_socket(stranger, owner.inode)) << "a process that is gone";
    close(fd);
}

TEST(SocketOwner, AnotherUsersSocketShowsThatUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "becoming another user needs root";
    Receiver kernel;
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    if (child == 0) {
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(1);
        sender_to(kernel);
        char b = 'r';
        ssize_t n = write(ready[1], &b, 1);
        (void)n;
        pause();
        _exit(0);
    }
    char b;
    ASSERT_EQ(1, read(ready[0], &b, 1));
    sock_owner_t owner{};
    ASSERT_EQ(0, udp_socket_owner(kernel.source(), kernel.addr, &owner));
    EXPECT_EQ(kNobody, owner.uid);
    EXPECT_EQ(1, pid_holds_socket(child, owner.inode));
    EXPECT_EQ(0, pid_holds_socket(getpid(), owner.inode));
    EXPECT_TRUE(pid_has_uid(child, kNobody));
    EXPECT_FALSE(pid_has_uid(getpid(), kNobody));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(SocketOwner, FindsWhoHoldsABoundPort)
{
    Receiver kernel;
    EXPECT_EQ(getpid(), udp_port_holder(kernel.addr));
    sockaddr_in nobody_there = kernel.addr;
    Receiver other;  // its port, then closed: nobody holds it
    nobody_there.sin_port = other.addr.sin_port;
    close(other.fd);
    other.fd = -1;
    EXPECT_EQ(-1, udp_port_holder(nobody_there));
}

}  // namespace

// A check costs the same whatever the process holds: the descriptor the
// binder names is read first, then at most OWNER_SCAN_LIMIT entries of its
// table. A socket far down a table of thousands of descriptors is found
// when named and not found otherwise (the whole table is not read), and a
// wrong name is no proof.
TEST(SocketOwner, TheCheckReadsTheNamedDescriptorAndABoundedPartOfTheTable)
{
    Receiver kernel;
    std::vector<int> filler;
    for (int i = 0; i < 4 * OWNER_SCAN_LIMIT + 100; i++)
        filler.push_back(dup(kernel.fd));
    int fd = sender_to(kernel);
    sock_owner_t owner{};
    ASSERT_EQ(0, udp_socket_owner(kernel.source(), kernel.addr, &owner));
    ASSERT_GT(fd, 4 * OWNER_SCAN_LIMIT);
    EXPECT_EQ(1, pid_holds_socket(getpid(), owner.inode, fd, OWNER_SCAN_LIMIT));
    EXPECT_EQ(0, pid_holds_socket(getpid(), owner.inode, -1, OWNER_SCAN_LIMIT))
        << "the whole table was read";
    EXPECT_EQ(0, pid_holds_socket(getpid(), owner.inode, filler[0], OWNER_SCAN_LIMIT))
        << "another descriptor named";
    EXPECT_EQ(1, pid_holds_socket(getpid(), owner.inode)) << "an unbounded search finds it";
    for (int f : filler)
        close(f);
    close(fd);
}
