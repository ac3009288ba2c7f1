// Pairing requests with answers, and the -c summary built on it.
#include "vekpairs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vektrace {
namespace {

// The value at the nearest rank of fraction q of sorted values.
double nearest_rank(const std::vector<double> &sorted, double q) {
    size_t rank = size_t(std::ceil(q * double(sorted.size())));
    return sorted[std::max<size_t>(rank, 1) - 1];
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", s);
    return text;
}

std::string code_label(int32_t code) {
    if (const char *name = code_name(code)) return name;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", unsigned(code));
    return hex;
}

// text padded with spaces to width characters (UTF-8: "→" is one).
std::string padded(const std::string &text, size_t width) {
    size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return text + std::string(chars < width ? width - chars : 0, ' ');
}

}  // namespace

Pairer::Step Pairer::step(const Event &e) {
    if (e.kind != Kind::Record || !e.code) return {};
    int32_t code = *e.code;
    auto it = pending_.find(e.peer);
    if (it != pending_.end() && it->second.from_process != e.to_kernel) {
        const Pending &p = it->second;
        const CodeInfo *info = code_info(p.code);
        bool answers = (info && info->answer != 0 && info->answer == code) || (p.from_process && code < 0);
        if (answers && (!p.from_process || p.seq == e.seq)) {
            Answered a{p.code, p.time, e.time - p.time, p.key, p.from_process};
            pending_.erase(it);
            return {a, false};
        }
    }
    const CodeInfo *info = code_info(code);
    // Any record of a process may be refused, but an acknowledgement answers
    // the kernel and waits for nothing; the kernel's requests are its HELLO
    // and copies.
    bool request = e.to_kernel ? !is_answer_code(code) : info && info->answer != 0;
    if (request) pending_[e.peer] = Pending{code, e.seq, e.time, e.to_kernel, e.key};
    return {std::nullopt, request};
}

void Summary::request(const Event &e) {
    if (!e.code) return;
    auto it = index_.emplace(RowKey{e.key, *e.code, e.to_kernel}, rows_.size()).first;
    if (it->second == rows_.size()) rows_.push_back(Row{});
    Row &r = rows_[it->second];
    r.code = *e.code;
    // The latest label: a process gets its slot with its BIND_ACK.
    r.label = e.to_kernel ? e.process : "kernel → " + e.process;
    r.calls++;
}

void Summary::answer(const Event &e, const Answered &a) {
    auto it = index_.find(RowKey{a.key, a.request_code, a.from_process});
    if (it == index_.end()) return;  // a request that the filters left out
    Row &r = rows_[it->second];
    if (e.code && *e.code < 0) r.refusals[*e.code]++;
    r.latencies.push_back(a.latency);
}

std::string Summary::table() const {
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "%-24s %-12s %6s %10s %10s %10s  %s\n", "process", "code", "calls", "median",
                  "p99", "max", "refused");
    out += line;
    for (const Row &r : rows_) {
        std::string median = "-", p99 = "-", max = "-";
        if (!r.latencies.empty()) {
            std::vector<double> sorted = r.latencies;
            std::sort(sorted.begin(), sorted.end());
            median = seconds_text(nearest_rank(sorted, 0.5));
            p99 = seconds_text(nearest_rank(sorted, 0.99));
            max = seconds_text(sorted.back());
        }
        std::string refused;
        for (const auto &[code, n] : r.refusals)
            refused += (refused.empty() ? "" : ", ") + code_label(code) + " " + std::to_string(n);
        std::snprintf(line, sizeof line, "%s %-12s %6ld %10s %10s %10s  %s", padded(r.label, 24).c_str(),
                      code_label(r.code).c_str(), r.calls, median.c_str(), p99.c_str(), max.c_str(),
                      refused.c_str());
        std::string text = line;
        text.erase(text.find_last_not_of(' ') + 1);
        out += text + "\n";
    }
    return out;
}

std::string latency_text(double seconds) { return " <" + seconds_text(seconds) + ">"; }

}  // namespace vektrace
