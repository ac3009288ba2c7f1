// A scenario's findings replayed for the page, step by step: the explorer
// (vekexplore) runs every interleaving through the kernel's own handlers in
// this process, and each finding's shortest trace is replayed there, so the
// page needs no running kernel. Each step becomes what the live page draws:
// the table as the kernel's status reports it, and the messages so far.
#pragma once

#include <string>

namespace vekweb {

struct ReplayPage {
    std::string json;   // {"file","states","finding","findings":[...]}, see replay_json
    std::string error;  // why there is nothing to replay
    int exit_code = 0;  // with error: 2 a bad file or --finding, 1 nothing found
};

// Explores file with every finding kept and replays each one. finding is the
// one shown first, counted from 1 as `vekexplore --all` lists them. The JSON:
// {"file", "states", "finding" (from 0), "findings": [{"kind", "text",
// "steps": [{"title", "after", "status" (status_json's), "flow" (Flow's)}]}]}
// where steps[0] is the start (every process bound) and steps[k] the state
// after the trace's k-th step.
ReplayPage replay_page(const std::string &file, int finding);

}  // namespace vekweb
