// The LD_PRELOAD that puts the runtime in front of the program's libraries.
#pragma once

#include <stddef.h>

namespace vekrun {

// Bytes preload_with needs for lib and the old value (with its zero byte).
size_t preload_size(const char *lib, const char *old);

// Writes into out (preload_size bytes) the runtime lib in front of the old
// value's entries, behind any sanitizer runtime at its head (and behind
// VEK_SANITIZER_RUNTIME when vekrun was built with one, since then the
// runtime needs it). old may be nullptr.
void preload_with(const char *lib, const char *old, char *out);

}  // namespace vekrun
