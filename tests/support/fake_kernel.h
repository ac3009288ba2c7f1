// Two sockets bound to the kernel's addresses: lets a test play the kernel's
// part of an exchange datagram by datagram.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

#include "vek/vekminix.h"

namespace vektest {

class FakeKernel {
public:
    FakeKernel();  // binds 127.0.0.222:8000 and :8001; ok() tells whether it could
    ~FakeKernel();
    FakeKernel(const FakeKernel &) = delete;
    FakeKernel &operator=(const FakeKernel &) = delete;

    bool ok() const { return ctrl_ >= 0 && ipc_ >= 0; }
    // Next datagram on the port (VEK_CTRL_PORT or VEK_IPC_PORT) and its source.
    std::optional<vek_msg_t> recv(int port, int timeout_ms, sockaddr_in *from = nullptr);
    // Next datagram on the port as it came (a data block), with its length.
    std::optional<std::string> recv_data(int port, int timeout_ms, sockaddr_in *from = nullptr);
    void send(int port, const void *data, size_t len, const sockaddr_in &to);
    void send(int port, const vek_msg_t &m, const sockaddr_in &to) { send(port, &m, sizeof m, to); }
    // Closes the socket at port and binds a new one there (another inode, as
    // when another program takes the port); false when it could not.
    bool rebind(int port);
    // Closes the socket at port: nobody holds the address then.
    void release(int port);

private:
    int fd(int port) const { return port == VEK_CTRL_PORT ? ctrl_ : ipc_; }
    int &fd_ref(int port) { return port == VEK_CTRL_PORT ? ctrl_ : ipc_; }
    int ctrl_ = -1;
    int ipc_ = -1;
};

}  // namespace vektest
