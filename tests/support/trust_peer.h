// trust_peer (tests/programs/trust_peer.c) as a child process, run as this
// test's user or as another Linux user (nobody), and the fields of the one
// line it prints.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vek_process.h"

namespace vektest {

constexpr uid_t kNobody = 65534;

// True when this test may act as another Linux user.
inline bool can_become_nobody() { return geteuid() == 0; }

// Starts trust_peer with args, as nobody when asked (through setpriv).
inline Child start_peer(const std::vector<std::string> &args, bool as_nobody)
{
    std::vector<std::string> argv;
    if (as_nobody)
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(test_bin_path("trust_peer"));
    argv.insert(argv.end(), args.begin(), args.end());
    return Child::spawn(argv);
}

// The first line the peer printed (waits up to 5 s); "" when none came.
inline std::string peer_line(const Child &peer)
{
    if (!peer.wait_for_out("\n", 5000))
        return "";
    std::string out = peer.out();
    return out.substr(0, out.find('\n'));
}

// The number after "key=" in line, or fallback when absent.
inline long field(const std::string &line, const std::string &key, long fallback = -999999)
{
    std::string padded = " " + line;
    size_t at = padded.find(" " + key + "=");
    if (at == std::string::npos)
        return fallback;
    return std::stol(padded.substr(at + key.size() + 2));
}

// One datagram from the peer's own socket (bound to local port, 0: any);
// the answer line ("answer code=..." or "silence").
// spid 0: the peer's own pid.
inline std::string peer_send(bool as_nobody, int port, const char *channel, int code, int spid,
                             uint32_t seq, int p_nr, int endpoint, int srcdst,
                             const char *name = nullptr)
{
    std::vector<std::string> args = {"send", std::to_string(port), channel, std::to_string(code),
                                     std::to_string(spid), std::to_string(seq), std::to_string(p_nr),
                                     std::to_string(endpoint), std::to_string(srcdst)};
    if (name != nullptr)
        args.push_back(name);
    Child peer = start_peer(args, as_nobody);
    auto status = peer.wait(8000);
    EXPECT_TRUE(status.has_value() && exit_code(*status) == 0) << peer.err();
    std::string out = peer.out();
    return out.substr(0, out.find('\n'));
}

}  // namespace vektest
