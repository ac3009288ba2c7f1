// Requests and their answers: which datagram answers which, how long the
// answer took, and a summary per process and code. The protocol table says
// which code answers which; an error code answers any request of a process.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vekflow.h"

namespace vektrace {

// A request that an event answered.
struct Answered {
    int32_t request_code = 0;
    double request_time = 0;  // seconds since the first datagram
    double latency = 0;       // seconds from the request to its answer
    std::string key;          // the process (Event::key of the request)
    bool from_process = true; // a process's request, else the kernel's
};

// Pairs requests with answers, datagram by datagram. A process's request is
// answered on the socket it came from by the next datagram with the code
// that answers it (or an error code) and the same sequence number; a
// kernel's request (HELLO, COPYIN, COPYOUT) by the next datagram from that
// socket with its acknowledgement's code.
class Pairer {
public:
    // What an event is: the answer of an earlier request, or a request
    // itself (then pending on its socket), or neither.
    struct Step {
        std::optional<Answered> answered;
        bool request = false;
    };

    // Takes the next event. Blocks and malformed datagrams pair nothing.
    Step step(const Event &e);

private:
    struct Pending {
        int32_t code;
        uint32_t seq;
        double time;
        bool from_process;
        std::string key;
    };
    std::map<Address, Pending> pending_;
};

// Counts, refusals and latencies per process and request code, for -c.
class Summary {
public:
    // A request of the process (its key and current label).
    void request(const Event &e);
    // The answer e to a request (one that request() counted).
    void answer(const Event &e, const Answered &a);
    // The table: one line per process, code and direction, in the order
    // first seen; the kernel's requests to a process as "kernel → label".
    std::string table() const;

private:
    struct Row {
        std::string label;
        int32_t code = 0;
        long calls = 0;
        std::map<int32_t, long> refusals;  // error code -> count
        std::vector<double> latencies;
    };
    using RowKey = std::tuple<std::string, int32_t, bool>;  // process, code, from the process
    std::vector<Row> rows_;
    std::map<RowKey, size_t> index_;
};

// " <0.000250>": the latency as -T appends it to an answer's line.
std::string latency_text(double seconds);

}  // namespace vektrace
