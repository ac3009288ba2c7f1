// The client side of the kernel's status socket: reading one snapshot of
// the process table and parsing it into records. Shared by vekps and vekweb.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vekstatus {

// One bound slot as the kernel saw it.
struct Slot {
    int nr = 0;             // process number
    int endpoint = 0;
    int lpid = 0;           // Linux pid of its binder
    std::string name;       // raw bytes, up to 8
    unsigned flags = 0;     // 4 SENDING, 8 RECEIVING
    int getfrom = 0;        // receiving: ANY or the endpoint awaited
    int sendto = 0;         // sending: the destination endpoint
    unsigned long kseq = 0, pseq = 0;
    unsigned long hello = 0, dead = 0;  // liveness passes and probes since last heard
    long long heard_ms = 0; // since it was last heard
    bool sendrec = false;   // its receive is the reply half of a sendrec
    std::vector<int> senders;  // process numbers queued to send to it, oldest first
    std::vector<int> pending;  // notifiers whose notification waits
};

struct Status {
    int kpid = 0;
    unsigned uid = 0;
    std::vector<Slot> slots;  // table order
    const Slot *by_nr(int nr) const;
    const Slot *by_endpoint(int endpoint) const;
};

// The snapshot in text; nullopt with *why set when it is not one.
std::optional<Status> parse_status(const std::string &text, std::string *why);

// Reads a snapshot from the kernel of this network namespace. Only a socket
// held by root, this user or VEK_KERNEL_UID is trusted. nullopt with *why
// set (one sentence) when there is no kernel, it refused, or it is not
// trusted.
std::optional<Status> read_status(std::string *why);

}  // namespace vekstatus
