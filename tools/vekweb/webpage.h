// The page: one HTML document with its style and script inline, so that it
// fetches nothing but its own data from vekweb: the live kernel's updates,
// or a scenario's explored traces to replay.
#pragma once

#include <string>

namespace vekweb {

// The live page (replay false) or the replay page, which is the same page
// with step controls, reading "replay" once instead of the updates.
std::string page_html(bool replay);

}  // namespace vekweb
