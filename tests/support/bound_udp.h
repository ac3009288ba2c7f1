// A UDP socket bound to a host address with a port the host picks, closed
// with the object: one end of a test's exchange.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

struct BoundUdp {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};

    explicit BoundUdp(in_addr_t host)
    {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = host;
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    }
    ~BoundUdp() { close(fd); }
    BoundUdp(const BoundUdp &) = delete;
    BoundUdp &operator=(const BoundUdp &) = delete;
};
