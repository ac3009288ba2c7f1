// Following an exchange datagram by datagram. Names come only from what was
// seen: a process is named at its first BIND, gets its slot with the BIND_ACK
// that answers it, and its IPC socket is known once the IPC BIND_ACK went to
// it. The kernel's answers carry no trustworthy requester fields, so they are
// named by the socket they go to.
#include "vekflow.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "vek/vekminix.h"

namespace vektrace {
namespace {

const uint32_t kKernelIp = ntohl(inet_addr(VEK_HOST));
constexpr double kBlockWait = double(VEK_COPY_WAIT_MS) / 1000;  // the kernel waits this long for a COPYOUT block
constexpr size_t kPreview = 16;                           // bytes of a data block shown on its line

// True for the kernel's control or IPC address.
bool is_kernel(Address a) {
    return a.ip == kKernelIp && (a.port == VEK_CTRL_PORT || a.port == VEK_IPC_PORT);
}

// The process end of an event: how it is printed and what -p matches.
struct End {
    std::string label;
    std::string key;
    Party party;
};

// "pm(0)", "MX01234(8)", "35547(8)" for an unnamed endpoint, "ANY", "NONE".
std::string endpoint_label(const TraceState &s, int32_t e) {
    auto it = s.names.find(e);
    return process_label(e, it != s.names.end() ? it->second : std::string());
}

Party party_of(const TraceState &s, int32_t e) {
    auto it = s.names.find(e);
    return {it != s.names.end() ? it->second : std::string(), e};
}

End end_of_endpoint(const TraceState &s, int32_t e) {
    Party p = party_of(s, e);
    std::string label = endpoint_label(s, e);
    return {label, p.name.empty() ? label : p.name, p};
}

// True when another socket of this channel is known for the endpoint.
bool known_elsewhere(const TraceState &s, Address a, int32_t ep, bool ipc) {
    return std::any_of(s.endpoints.begin(), s.endpoints.end(), [&](const auto &kv) {
        return kv.first != a && kv.second.endpoint == ep && kv.second.ipc == ipc;
    });
}

// The process behind a socket: learned endpoint, pending BIND, claimed endpoint
// (from a request's p_endpoint), or only its address.
End end_of_address(const TraceState &s, Address a, std::optional<int32_t> claimed, bool ipc) {
    if (auto it = s.endpoints.find(a); it != s.endpoints.end()) return end_of_endpoint(s, it->second.endpoint);
    if (auto it = s.binds.find(a); it != s.binds.end()) {
        if (it->second.endpoint) return end_of_endpoint(s, *it->second.endpoint);
        return {it->second.name, it->second.name, {it->second.name, std::nullopt}};
    }
    // A claimed endpoint names the sender only when no other socket of the
    // channel is known for that process: a stranger's request is shown as such.
    if (claimed && !known_elsewhere(s, a, *claimed, ipc)) return end_of_endpoint(s, *claimed);
    std::string text = address_text(a);
    return {text, text, {}};
}

std::string code_text(int32_t code) {
    if (const char *name = code_name(code)) return name;
    char hex[32];
    std::snprintf(hex, sizeof hex, "code 0x%" PRIx32 " (unknown)", uint32_t(code));
    return hex;
}

std::string seq_text(const Record &r) { return " seq " + std::to_string(r.seq); }

std::string mtype_text(const Record &r) { return " m_type " + std::to_string(r.m_type); }

// A request from a process, after its name: "SENDREC→ pm(0) m_type 20 seq 4".
std::string request_text(const TraceState &s, const Record &r, bool ipc, Event &e) {
    const CodeInfo *info = code_info(r.code);
    Partner partner = info && info->from_process ? info->partner : Partner::NO_PARTNER;
    if (partner == Partner::TO_SRCDST) {
        e.parties.push_back(party_of(s, r.srcdst));
        return code_text(r.code) + "→ " + endpoint_label(s, r.srcdst) + mtype_text(r) + seq_text(r);
    }
    if (partner == Partner::FROM_SRCDST) {
        e.parties.push_back(party_of(s, r.srcdst));
        return code_text(r.code) + "← " + endpoint_label(s, r.srcdst) + seq_text(r);
    }
    switch (r.code) {
    case BIND:
        if (ipc)
            return "BIND name \"" + bind_name(r) + "\" endpoint " + std::to_string(r.p_endpoint) +
                   seq_text(r);
        return "BIND name \"" + bind_name(r) + "\" pid " + std::to_string(r.spid) + seq_text(r);
    case UNBIND:
        return "UNBIND" + seq_text(r);
    case HELLO_ACK:
        return "HELLO_ACK";
    case COPYIN_ACK:
    case COPYOUT_ACK:
        return code_text(r.code) + " status " + std::to_string(r.m_type) +
               (r.m_type == 0 ? " (accepted)" : " (refused)") + " n " + std::to_string(copy_count(r));
    default:
        return code_text(r.code) + mtype_text(r) + seq_text(r);
    }
}

// An answer or request from the kernel, after the process it goes to.
std::string answer_text(const TraceState &s, const Record &r, bool ipc, Event &e) {
    switch (r.code) {
    case BIND_ACK:
        if (ipc) return "BIND_ACK endpoint " + std::to_string(r.p_endpoint) + seq_text(r);
        return "BIND_ACK p_nr " + std::to_string(r.p_nr) + " endpoint " + std::to_string(r.p_endpoint) +
               seq_text(r);
    case RECEIVE_ACK:
        e.parties.push_back(party_of(s, r.m_source));
        if (is_notification(r)) {
            char type[16];
            std::snprintf(type, sizeof type, "0x%" PRIx32, uint32_t(r.m_type));
            return std::string("RECEIVE_ACK notify from ") + endpoint_label(s, r.m_source) + " m_type " +
                   type + " time " + std::to_string(notify_time(r)) + seq_text(r);
        }
        return "RECEIVE_ACK" + mtype_text(r) + " from " + endpoint_label(s, r.m_source) + seq_text(r);
    case SEND_ACK:
    case UNBIND_ACK:
        return code_text(r.code) + seq_text(r);
    case HELLO:
        return "HELLO";
    case COPYIN:
    case COPYOUT:
        return code_text(r.code) + " n " + std::to_string(copy_count(r));
    case ETABLEFULL:  // the one error code without a name of its own in the system's texts
        return std::string("ETABLEFULL (") + code_info(r.code)->meaning + ")" + seq_text(r);
    default:
        return code_text(r.code) + (r.code < 0 ? std::string() : mtype_text(r)) + seq_text(r);
    }
}

// What a process's request teaches: a pending bind, an announced block, and
// the socket of a process bound before the trace began (its claimed endpoint,
// when no other socket of the channel is known for it).
void learn_from_request(TraceState &s, const Record &r, bool ipc, Address from, double now) {
    bool first_bind = r.code == BIND && !ipc;
    if (!first_bind && !s.endpoints.count(from) && !s.binds.count(from) &&
        !known_elsewhere(s, from, r.p_endpoint, ipc))
        s.endpoints[from] = {r.p_endpoint, ipc};
    if (r.code == BIND) {
        std::optional<int32_t> ep;
        if (ipc) ep = r.p_endpoint;
        s.binds[from] = {bind_name(r), ep};
    } else if ((r.code == COPYIN_ACK || r.code == COPYOUT_ACK) && !ipc && r.m_type == 0) {
        s.blocks[from] = {r.code == COPYOUT_ACK, copy_count(r), now};
    }
}

// What a kernel answer teaches, before it is named: a BIND_ACK binds a name and
// an endpoint to the socket it goes to.
void learn_from_answer(TraceState &s, const Record &r, bool ipc, Address to) {
    auto it = s.binds.find(to);
    if (r.code != BIND_ACK || it == s.binds.end()) return;
    int32_t ep = ipc && it->second.endpoint ? *it->second.endpoint : r.p_endpoint;
    if (!it->second.name.empty() && !(ipc && s.names.count(ep))) s.names[ep] = it->second.name;
    s.endpoints[to] = {ep, ipc};
    s.binds.erase(it);
}

// What a kernel answer ends, after it is named: a refused bind, an unbinding.
void forget_after_answer(TraceState &s, const Record &r, Address to) {
    if (r.code < 0) s.binds.erase(to);
    if (r.code != UNBIND_ACK) return;
    auto it = s.endpoints.find(to);
    if (it == s.endpoints.end()) return;
    int32_t ep = it->second.endpoint;
    std::erase_if(s.endpoints, [ep](const auto &kv) { return kv.second.endpoint == ep; });
}

// The block that an earlier copy acknowledgement announced, if this is it.
bool take_block(TraceState &s, const Datagram &d, Address peer, Event &e) {
    auto it = s.blocks.find(peer);
    if (it == s.blocks.end()) return false;
    TraceState::PendingBlock b = it->second;
    if (d.time - b.since > kBlockWait) {
        s.blocks.erase(it);
        return false;
    }
    if (b.to_kernel != e.to_kernel) return false;
    s.blocks.erase(it);
    size_t len = d.payload.size();
    e.kind = Kind::Block;
    e.text = "data block " + std::to_string(len) + " bytes (" + (b.to_kernel ? "COPYOUT" : "COPYIN") + ")";
    if (len != size_t(b.n)) {
        e.error = true;
        e.text += " but n was " + std::to_string(b.n);
    }
    if (len > VEK_BUF_SIZE) e.error = true;
    e.text += " \"" + printable(d.payload.first(std::min(len, kPreview))) + (len > kPreview ? "\"..." : "\"");
    return true;
}

void set_end(Event &e, const End &end) {
    e.process = end.label;
    e.key = end.key;
    e.parties.insert(e.parties.begin(), end.party);
}

}  // namespace

std::string address_text(Address a) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a.ip >> 24, (a.ip >> 16) & 0xff, (a.ip >> 8) & 0xff,
                  a.ip & 0xff, a.port);
    return text;
}

std::optional<Event> trace_datagram(TraceState &s, const Datagram &d) {
    bool to_kernel = is_kernel(d.dst);
    if (to_kernel == is_kernel(d.src)) return std::nullopt;
    if (!s.t0) s.t0 = d.time;
    Event e;
    e.time = d.time - *s.t0;
    e.when = d.time;
    e.to_kernel = to_kernel;
    Address peer = to_kernel ? d.src : d.dst;
    e.peer = peer;
    e.ipc = (to_kernel ? d.dst : d.src).port == VEK_IPC_PORT;
    size_t len = d.payload.size();

    if (!e.ipc && take_block(s, d, peer, e)) {
        set_end(e, end_of_address(s, peer, std::nullopt, e.ipc));
        return e;
    }
    std::optional<Record> r = parse_record(d.payload);
    if (!e.ipc && len > VEK_MSG_SIZE && len <= VEK_BUF_SIZE) {
        // Longer than a record: a block whose announcement was not captured.
        e.kind = Kind::Block;
        e.error = true;
        e.text = "data block " + std::to_string(len) + " bytes (no COPYIN_ACK/COPYOUT_ACK announced it)";
        set_end(e, end_of_address(s, peer, std::nullopt, e.ipc));
        return e;
    }
    if (len != VEK_MSG_SIZE && !(e.ipc && r)) {
        // Short on either channel, or long on the control channel, with no block announced.
        e.kind = Kind::Malformed;
        e.error = true;
        e.text = "malformed: " + std::to_string(len) + " bytes, " +
                 (e.ipc ? "records are 60" : "not a record and no COPYIN_ACK/COPYOUT_ACK announced a block");
        set_end(e, end_of_address(s, peer, std::nullopt, e.ipc));
        return e;
    }
    e.code = r->code;
    e.seq = r->seq;
    e.error = r->code < 0 || !code_name(r->code);
    if (to_kernel) {
        learn_from_request(s, *r, e.ipc, peer, d.time);
        std::optional<int32_t> claimed;
        if (!(r->code == BIND && !e.ipc)) claimed = r->p_endpoint;
        e.text = request_text(s, *r, e.ipc, e);
        set_end(e, end_of_address(s, peer, claimed, e.ipc));
        std::optional<int32_t> sender = e.parties.front().endpoint;
        if (claimed && sender != claimed)
            e.text += " (p_endpoint " + std::to_string(*claimed) + ")";
    } else {
        learn_from_answer(s, *r, e.ipc, peer);
        e.text = answer_text(s, *r, e.ipc, e);
        set_end(e, end_of_address(s, peer, std::nullopt, e.ipc));
        forget_after_answer(s, *r, peer);
    }
    if (len > VEK_MSG_SIZE) {
        e.error = true;
        e.text += " (malformed: " + std::to_string(len) + " bytes, served as its first 60)";
    }
    return e;
}

std::string format_line(const Event &e, TimeStyle style) {
    char head[48];
    if (style == TimeStyle::Absolute)
        std::snprintf(head, sizeof head, "%.6f %s ", e.when, e.ipc ? "ipc" : "ctl");
    else
        std::snprintf(head, sizeof head, "%11.6f %s ", e.time, e.ipc ? "ipc" : "ctl");
    if (e.to_kernel) {
        std::string who = e.process + " ";
        if (e.kind != Kind::Record) who += "→ kernel ";
        return head + who + e.text;
    }
    return head + ("kernel → " + e.process + " ") + e.text;
}

bool matches_process(const Event &e, const std::string &who) {
    for (const Party &p : e.parties) {
        if (!p.name.empty() && p.name == who) return true;
        if (p.endpoint && std::to_string(*p.endpoint) == who) return true;
    }
    return false;
}

bool matches_code(const Event &e, int32_t code) { return e.code && *e.code == code; }

}  // namespace vektrace
