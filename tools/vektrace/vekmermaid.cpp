// The exchange as a Mermaid sequence diagram. A process is one participant
// for its whole life, under the last label it was seen with ("MX01234(8)"
// rather than the "MX01234" of its first BIND).
#include "vekmermaid.h"

#include <map>

namespace vektrace {
namespace {

// Message text that Mermaid takes literally: ';' ends a statement and '#'
// starts an entity, so both are written as entities.
std::string mermaid_text(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == ';') out += "#59;";
        else if (c == '#') out += "#35;";
        else out += c;
    }
    return out;
}

// The arrow of one event: solid from a process, dotted from the kernel,
// a cross for an error answer or a datagram that breaks the protocol.
std::string arrow(const Event &e) {
    if (e.to_kernel) return e.error ? "-x" : "->>";
    return e.error ? "--x" : "-->>";
}

}  // namespace

std::string mermaid_diagram(const std::vector<Event> &events) {
    std::map<std::string, std::string> ids;     // process key -> participant id
    std::map<std::string, std::string> labels;  // process key -> last label
    std::vector<std::string> order;
    for (const Event &e : events) {
        if (!ids.count(e.key)) {
            ids[e.key] = "p" + std::to_string(ids.size() + 1);
            order.push_back(e.key);
        }
        labels[e.key] = e.process;
    }
    std::string out = "sequenceDiagram\n    participant kernel\n";
    for (const std::string &key : order)
        out += "    participant " + ids[key] + " as " + mermaid_text(labels[key]) + "\n";
    for (const Event &e : events) {
        const std::string &p = ids[e.key];
        std::string from = e.to_kernel ? p : "kernel";
        std::string to = e.to_kernel ? "kernel" : p;
        std::string channel = e.ipc ? "ipc " : "ctl ";
        out += "    " + from + " " + arrow(e) + " " + to + ": " + channel + mermaid_text(e.text) + "\n";
    }
    return out;
}

}  // namespace vektrace
