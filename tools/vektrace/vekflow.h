// Following an exchange: each datagram between a process and the kernel
// becomes one event, with process names learned from the BINDs and their
// BIND_ACKs and data blocks recognised after the acknowledgement that
// announced them. The state is an explicit record, so every step is testable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vekdecode.h"

namespace vektrace {

// An IPv4 address and port, both in host byte order.
struct Address {
    uint32_t ip = 0;
    uint16_t port = 0;
    auto operator<=>(const Address &) const = default;
};

// "127.0.0.1:40001".
std::string address_text(Address a);

// One UDP datagram as captured.
struct Datagram {
    double time = 0;  // capture time in seconds
    Address src;
    Address dst;
    std::span<const uint8_t> payload;
};

enum class Kind { Record, Block, Malformed };

// A process or the other party of a request: what -p can match.
struct Party {
    std::string name;                 // empty when not learned
    std::optional<int32_t> endpoint;  // empty when not known
};

// One datagram, decoded and named.
struct Event {
    double time = 0;        // seconds since the first datagram
    double when = 0;        // capture time, seconds since the epoch
    Address peer;           // the process's socket
    bool ipc = false;       // IPC channel (8001), else control channel (8000)
    bool to_kernel = false; // sent by a process, else by the kernel
    Kind kind = Kind::Record;
    std::optional<int32_t> code;  // the record's code (none for blocks and short datagrams)
    uint32_t seq = 0;       // the record's sequence number
    std::string process;    // label of the process end: "MX01234(8)"
    std::string key;        // stable identity of that process across its labels
    std::string text;       // what happened: "SENDREC→ pm(0) m_type 20 seq 4"
    bool error = false;     // an error answer, or a datagram that breaks the protocol
    std::vector<Party> parties;
};

// What the tracer has learned so far.
struct TraceState {
    struct PendingBind {
        std::string name;
        std::optional<int32_t> endpoint;  // set for the IPC-channel BIND
    };
    struct PendingBlock {
        bool to_kernel = false;  // COPYOUT block (process to kernel), else COPYIN
        int32_t n = 0;
        double since = 0;
    };
    std::optional<double> t0;                 // time of the first datagram
    std::map<int32_t, std::string> names;     // endpoint -> process name
    struct Socket {
        int32_t endpoint = 0;
        bool ipc = false;  // the process's IPC socket, else its control socket
    };
    std::map<Address, Socket> endpoints;      // process socket -> its process
    std::map<Address, PendingBind> binds;     // BIND sent, BIND_ACK not yet seen
    std::map<Address, PendingBlock> blocks;   // block announced by a copy acknowledgement
};

// The event of one datagram; nullopt when it does not go to or come from the
// kernel's ports on 127.0.0.222.
std::optional<Event> trace_datagram(TraceState &state, const Datagram &d);

// How a line gives its time: since the first datagram, or since the epoch.
enum class TimeStyle { Relative, Absolute };

// "  0.000120 ipc MX01234(8) SENDREC→ pm(0) m_type 20 seq 4", or with
// Absolute "1700000000.000370 ipc MX01234(8) ...".
std::string format_line(const Event &e, TimeStyle style = TimeStyle::Relative);

// True when the event involves the process named who, or with endpoint who.
bool matches_process(const Event &e, const std::string &who);

// True when the event carries the code (blocks and malformed datagrams carry none).
bool matches_code(const Event &e, int32_t code);

}  // namespace vektrace
