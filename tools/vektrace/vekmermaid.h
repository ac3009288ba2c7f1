// The exchange as a Mermaid sequence diagram: the kernel and every process
// seen, one arrow per datagram.
#pragma once

#include <string>
#include <vector>

#include "vekflow.h"

namespace vektrace {

// The text of a Mermaid sequenceDiagram of the events, in their order.
std::string mermaid_diagram(const std::vector<Event> &events);

}  // namespace vektrace
