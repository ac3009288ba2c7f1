// The live page: one HTML document with its style and script inline, so
// that it fetches nothing but its own updates from vekweb.
#pragma once

namespace vekweb {
extern const char *const kPage;
}
