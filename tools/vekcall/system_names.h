// The names of the system processes, which take fixed slots: the protocol
// table's, which the kernel's name2nr is filled from, so that the tool and
// the kernel never disagree.
#pragma once

#include <optional>
#include <string>

namespace vekcall {

// The endpoint of a system process by name ("pm" 0, "system" -2); nullopt
// for any other name.
std::optional<int> system_endpoint(const std::string &name);

// The name of a system process's endpoint, or "".
std::string system_name(int endpoint);

// "idle, clock, system, ...": every name, for messages.
std::string system_names();

}  // namespace vekcall
