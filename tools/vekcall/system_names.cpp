// The system names, from the protocol table, the one the kernel fills its
// name2nr from. A system slot's endpoint is its process number.
#include "system_names.h"

#include <array>
#include <string_view>

#include "vek/vekwire.h"

namespace vekcall {
namespace {

struct SystemName {
    int p_nr;
    std::string_view name;
};

#define VEK_CALL_SYSTEM_NAME_(p_nr, name) SystemName{p_nr, name},
constexpr std::array kSystemNames{VEK_WIRE_SYSTEM_NAMES(VEK_CALL_SYSTEM_NAME_)};
#undef VEK_CALL_SYSTEM_NAME_

}  // namespace

std::optional<int> system_endpoint(const std::string &name) {
    for (const SystemName &n : kSystemNames)
        if (name == n.name) return n.p_nr;
    return std::nullopt;
}

std::string system_name(int endpoint) {
    for (const SystemName &n : kSystemNames)
        if (endpoint == n.p_nr) return std::string(n.name);
    return "";
}

std::string system_names() {
    std::string out;
    for (const SystemName &n : kSystemNames) out += (out.empty() ? "" : ", ") + std::string(n.name);
    return out;
}

}  // namespace vekcall
