// The echo pair's messages: what a request carries and how the server
// transforms it into its reply, shared so that the client can check it.
#pragma once

#include <cstring>

#include "minix/ipc.h"
#include "vek/vekminix.h"
#include "vek/vekproto.h"

constexpr int ECHO_REQUEST = 7000;      // m_type of a request
constexpr int ECHO_REPLY = ECHO_REQUEST + 1;

// The request of round trip i: its number and a payload derived from it.
inline message echo_request(int i)
{
    message m;
    std::memset(&m, 0, sizeof m);
    m.m_type = ECHO_REQUEST;
    m.m_u.m_m1.m1i1 = i;
    m.m_u.m_m1.m1i2 = static_cast<int32_t>(static_cast<uint32_t>(i) * 2654435761u);
    return m;
}

// The server's reply to req: the number kept, the payload inverted, and the
// sender's endpoint as the kernel reported it in m_source.
inline message echo_reply(const message &req)
{
    message r = req;
    r.m_type = req.m_type + 1;
    r.m_u.m_m1.m1i2 = ~req.m_u.m_m1.m1i2;
    r.m_u.m_m1.m1i3 = req.m_source;
    return r;
}

// True for a notification delivered by the kernel: its sender waits for
// nothing, so it gets no reply.
inline bool echo_is_notification(const message &m) { return vek_message_is_notification(&m) != 0; }
