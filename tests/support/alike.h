// The with/without-runtime comparison: each bash command line of a table
// runs twice, once as it stands and once with its programs started through
// vekrun, and both runs must end alike and print the same. Each line is
// bounded in time: a program that spins or hangs under the runtime fails its
// case instead of the suite.
#pragma once

#include <string>
#include <vector>

namespace vektest {

struct AlikeCase {
    const char *name;
    // A bash command line; every "V " in it (at its start, or after a space,
    // "|" or "(") stands for the launcher and its options in the run under
    // the runtime and for nothing in the plain run.
    std::string line;
};

// vekrun -q: the launcher of the runs under the runtime unless said.
std::string quiet_launcher();

// Runs every case plain and through launcher; the plain run must not have
// hung either (the line itself is wrong then).
void expect_alike(const std::vector<AlikeCase> &cases, const std::string &launcher = quiet_launcher());

}  // namespace vektest
