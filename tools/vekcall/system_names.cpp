// The system names, read from the kernel's table itself. A system slot's
// endpoint is its process number.
#include "system_names.h"

#include <cstring>

#include "kernel.h"

namespace vekcall {
namespace {

std::string name_of(const name2nr_t &n) { return std::string(n.name, strnlen(n.name, sizeof n.name)); }

}  // namespace

std::optional<int> system_endpoint(const std::string &name) {
    for (const name2nr_t &n : name2nr)
        if (name == name_of(n)) return n.p_nr;
    return std::nullopt;
}

std::string system_name(int endpoint) {
    for (const name2nr_t &n : name2nr)
        if (endpoint == n.p_nr) return name_of(n);
    return "";
}

std::string system_names() {
    std::string out;
    for (const name2nr_t &n : name2nr) out += (out.empty() ? "" : ", ") + name_of(n);
    return out;
}

}  // namespace vekcall
