// A finding's trace in words: numbered steps with the datagrams of each, as
// vektrace names them, and the same as a Mermaid sequence diagram (the one
// vektrace writes).
#pragma once

#include <string>
#include <vector>

#include "explorer.h"
#include "vekflow.h"

namespace vekexplore {

// The datagrams of each step as vektrace's decoder reads them, one list per
// step (the binds before the first step are read, not returned).
std::vector<std::vector<vektrace::Event>> step_events(const Replay &r);

// "a: sendrec b m_type=1  (two.txt:4)": what a step does and where it stands.
std::string step_title(const Scenario &s, const StepRecord &step);

// "  1. a: sendrec b m_type=1  (two.txt:4)" and, indented under it, each
// datagram and what the process does next.
std::string trace_text(const Scenario &s, const Replay &r);

// The Mermaid sequenceDiagram of the trace's datagrams.
std::string trace_mermaid(const Replay &r);

}  // namespace vekexplore
