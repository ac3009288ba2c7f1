// The storm's datagrams: random, truncated, oversized and mutated ones,
// drawn from one seeded generator so that a run can be repeated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vekstorm {

enum class kind_t { random, truncated, oversized, mutated, count };

struct datagram_t {
    kind_t kind;
    int port;                    // 8000 or 8001
    std::vector<uint8_t> bytes;
};

// Endpoints worth naming: the echo pair's and the kernel's own tasks'.
struct targets_t {
    std::vector<int> endpoints;
};

class generator_t {
public:
    generator_t(uint64_t seed, targets_t targets) : rng_(seed), targets_(std::move(targets)) {}
    datagram_t next();

private:
    std::vector<uint8_t> template_msg();
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

    std::mt19937_64 rng_;
    targets_t targets_;
};

// True when the kernel, given these bytes on its control port, would wait
// for a COPYOUT block from their source (a COPYOUT_ACK with status 0 and a
// count of 0..4096); the storm then sends the block, as a container does.
bool announces_block(const std::vector<uint8_t> &bytes);

}  // namespace vekstorm
