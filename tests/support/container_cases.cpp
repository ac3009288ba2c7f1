#include "container_cases.h"

#include <string.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace vektest {

namespace {

constexpr int kRefused = 22;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRS";

// The block a COPYOUT of n bytes sends: the letters, zero-filled to n.
std::string copyout_block(int n) {
    std::string block(size_t(n), '\0');
    memcpy(block.data(), kLetters, std::min<size_t>(size_t(n), sizeof kLetters - 1));
    return block;
}

// The answerer still serves: a HELLO is answered with its message untouched.
std::vector<Step> still_answers() {
    return {send(VEK_CTRL_PORT, container_request(HELLO)),
            expect(VEK_CTRL_PORT, HELLO_ACK, [](vek_msg_t &m) { EXPECT_EQ(m.mnxmsg.m_type, 77); })};
}

// An acknowledgement of code with status m_type and the request's count n.
Step acknowledged(int code, int status, int n) {
    return expect(VEK_CTRL_PORT, code, [status, n](vek_msg_t &m) {
        EXPECT_EQ(m.mnxmsg.m_type, status);
        EXPECT_EQ(m.mnxmsg.m_u.m_m1.m1i1, n);
    });
}

ContainerCase hello(const Answerer &who) {
    vek_msg_t probe = container_request(HELLO);
    probe.seq = 9;
    probe.srcdst = 3;
    return {"HELLO: HELLO_ACK with the process's identity and the probe's own message",
            {send(VEK_CTRL_PORT, probe), expect(VEK_CTRL_PORT, HELLO_ACK, [who, probe](vek_msg_t &m) {
                 EXPECT_EQ(m.spid, who.pid);
                 EXPECT_EQ(m.seq, 0u);
                 EXPECT_EQ(m.p_nr, who.p_nr);
                 EXPECT_EQ(m.p_endpoint, who.endpoint);
                 EXPECT_EQ(m.srcdst, 0);
                 EXPECT_EQ(memcmp(&m.mnxmsg, &probe.mnxmsg, sizeof(message)), 0);
             })}};
}

ContainerCase copyout(int n) {
    return {"COPYOUT " + std::to_string(n) + ": accepted, then the block",
            {send(VEK_CTRL_PORT, container_request(COPYOUT, n)), acknowledged(COPYOUT_ACK, 0, n),
             expect_data(VEK_CTRL_PORT, copyout_block(n))}};
}

ContainerCase refused(const char *what, int code, int ack, int n) {
    return {std::string(what) + " " + std::to_string(n) + ": refused, no block",
            {send(VEK_CTRL_PORT, container_request(code, n)), acknowledged(ack, kRefused, n),
             expect_silence(VEK_CTRL_PORT)}};
}

// The block that follows an accepted COPYIN is data, even when it looks
// like a request: a lookalike HELLO is not answered.
ContainerCase copyin(int n) {
    vek_msg_t lookalike = container_request(HELLO);
    lookalike.mnxmsg.m_type = 55;
    std::string block(reinterpret_cast<const char *>(&lookalike), sizeof lookalike);
    return {"COPYIN " + std::to_string(n) + ": accepted, one block taken as data",
            {send(VEK_CTRL_PORT, container_request(COPYIN, n)), acknowledged(COPYIN_ACK, 0, n),
             send_data(VEK_CTRL_PORT, block)}};
}

ContainerCase bad_request() {
    return {"BIND at the container: not answered",
            {send(VEK_CTRL_PORT, container_request(BIND)), expect_silence(VEK_CTRL_PORT)}};
}

}  // namespace

vek_msg_t container_request(int code, int n) {
    vek_msg_t m{};
    m.code = code;
    m.spid = 1;
    m.p_nr = SYSTEM;
    m.p_endpoint = SYSTEM;
    m.mnxmsg.m_type = 77;
    m.mnxmsg.m_u.m_m1.m1i1 = n;
    m.mnxmsg.m_u.m_m1.m1i2 = 0x5a5a;
    return m;
}

std::vector<ContainerCase> container_cases(const Answerer &who) {
    std::vector<ContainerCase> cases = {hello(who)};
    for (int n : {5, 19, 20, 25, 0, int(VEK_BUF_SIZE)}) cases.push_back(copyout(n));
    for (int n : {int(VEK_BUF_SIZE) + 1, -1}) {
        cases.push_back(refused("COPYOUT", COPYOUT, COPYOUT_ACK, n));
        cases.push_back(refused("COPYIN", COPYIN, COPYIN_ACK, n));
    }
    for (int n : {0, int(sizeof(vek_msg_t))}) cases.push_back(copyin(n));
    cases.push_back(bad_request());
    for (ContainerCase &c : cases) {
        std::vector<Step> tail = still_answers();
        c.steps.insert(c.steps.end(), tail.begin(), tail.end());
    }
    return cases;
}

}  // namespace vektest
