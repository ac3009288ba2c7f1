// Socket-address comparison shared by the kernel's handlers.
#pragma once

#include <netinet/in.h>

// Same IPv4 address and port: the test by which the kernel knows that a
// request came from the socket it recorded for a process.
inline bool same_addr(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}
