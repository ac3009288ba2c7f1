// An exchange with a process, played from the kernel's side step by step:
// kernel.exchange({answer(...), send(...), expect_data(...)}) in place of
// hand-unrolled receives and replies. Each step waits for its datagram on
// the wire (bounded); the first step that fails is reported and ends it.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_kernel.h"

namespace vektest {

struct Step {
    enum class Kind { answer, expect, send, send_data, expect_data, expect_silence };
    Kind kind = Kind::send;
    int port = VEK_CTRL_PORT;
    int code = 0;                           // answer, expect: the code the record must carry
    std::function<void(vek_msg_t &)> edit;  // answer: request into answer; expect: checks
    vek_msg_t msg{};                        // send
    std::string data;                       // send_data, expect_data
    int timeout_ms = 2000;
};

// Takes a record of code on port, lets edit check it and turn it into the
// answer, and sends that back to its source.
Step answer(int port, int code, std::function<void(vek_msg_t &)> edit = {});
// Takes a record of code on port (check may look at it); no answer.
Step expect(int port, int code, std::function<void(vek_msg_t &)> check = {});
// Sends m, or a data block, to the last source seen on port.
Step send(int port, const vek_msg_t &m);
Step send_data(int port, std::string data);
// Takes a datagram on port that must be exactly data.
Step expect_data(int port, std::string data);
// Nothing arrives on port within ms.
Step expect_silence(int port, int ms = 300);

// The fake kernel with the last source seen on each port.
class KernelSide {
public:
    bool ok() const { return fake.ok(); }
    // Runs the steps in order; false (with a test failure naming the step)
    // at the first that fails.
    bool exchange(const std::vector<Step> &steps);
    sockaddr_in &peer(int port) { return port == VEK_CTRL_PORT ? ctrl_peer_ : ipc_peer_; }

    FakeKernel fake;

private:
    bool run(const Step &s);
    sockaddr_in ctrl_peer_{}, ipc_peer_{};
};

}  // namespace vektest
