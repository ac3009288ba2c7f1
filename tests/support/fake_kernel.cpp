#include "fake_kernel.h"

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vektest {

namespace {

int bound_socket(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = inet_addr(VEK_HOST);
    // A port that is already taken ends as -1, which is what ok() looks for and the destructor
    // skips.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FakeKernel::FakeKernel() : ctrl_(bound_socket(VEK_CTRL_PORT)), ipc_(bound_socket(VEK_IPC_PORT)) {}

FakeKernel::~FakeKernel() {
    if (ctrl_ >= 0) close(ctrl_);
    if (ipc_ >= 0) close(ipc_);
}

std::optional<vek_msg_t> FakeKernel::recv(int port, int timeout_ms, sockaddr_in *from) {
    pollfd p{fd(port), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    // Zeroed first, so a datagram shorter than a record leaves the remaining fields 0; a longer
    // one is cut to the record's size.
    vek_msg_t m{};
    sockaddr_in src{};
    socklen_t len = sizeof src;
    if (recvfrom(fd(port), &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&src), &len) < 0)
        return std::nullopt;
    if (from) *from = src;
    return m;
}

std::optional<std::string> FakeKernel::recv_data(int port, int timeout_ms, sockaddr_in *from) {
    pollfd p{fd(port), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char buf[2 * VEK_BUF_SIZE];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = recvfrom(fd(port), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
    if (n < 0) return std::nullopt;
    if (from) *from = src;
    return std::string(buf, size_t(n));
}

void FakeKernel::send(int port, const void *data, size_t len, const sockaddr_in &to) {
    sendto(fd(port), data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

bool FakeKernel::rebind(int port) {
    release(port);
    fd_ref(port) = bound_socket(port);
    return fd(port) >= 0;
}

void FakeKernel::release(int port) {
    int &held = fd_ref(port);
    if (held >= 0) close(held);
    held = -1;
}

}  // namespace vektest
