// The container cases: what every answerer of the kernel's requests must do
// (the runtime's container thread, mnx_open's thread), as exchanges on the
// control channel. Each case ends with a HELLO answered, so that a case that
// leaves the answerer waiting for a block nobody sends fails.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "exchange.h"

namespace vektest {

// Who answers: its Linux pid and the identity the kernel gave it.
struct Answerer {
    pid_t pid;
    int p_nr, endpoint;
};

struct ContainerCase {
    std::string name;
    std::vector<Step> steps;
};

// A container request as the kernel composes it: m_type 77 (it comes back,
// or replaced by the status) and n in m1i1.
vek_msg_t container_request(int code, int n = 0);

std::vector<ContainerCase> container_cases(const Answerer &who);

}  // namespace vektest
