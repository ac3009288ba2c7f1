// The new LD_PRELOAD: the runtime in front of what was there.
#include "preload.h"

#include "vekrun_sys.h"

namespace vekrun {

namespace {

#ifdef VEK_SANITIZER_RUNTIME
constexpr const char *kOwnSanitizer = VEK_SANITIZER_RUNTIME;
#else
constexpr const char *kOwnSanitizer = "";
#endif

// LD_PRELOAD's entries are separated by colons or spaces.
size_t entry_len(const char *entry) {
    size_t n = 0;
    while (entry[n] != '\0' && entry[n] != ':' && entry[n] != ' ') ++n;
    return n;
}

// A sanitizer runtime must come first in LD_PRELOAD: it keeps its place.
bool is_sanitizer_runtime(const char *entry, size_t len) {
    const char *base = entry;
    for (size_t i = 0; i < len; ++i)
        if (entry[i] == '/') base = entry + i + 1;
    size_t rest = len - size_t(base - entry);
    static const char *const prefixes[] = {"libasan", "libtsan", "libubsan"};
    for (const char *prefix : prefixes)
        if (rest >= text_len(prefix) && starts_with(base, prefix)) return true;
    return false;
}

// Appends len bytes of text after the entries in out (ending at *end), with
// a ':' between entries.
void append_entry(char *out, char **end, const char *text, size_t len) {
    if (*end != out) *(*end)++ = ':';
    *end = put_bytes(*end, text, len);
}

// The runtime, behind vekrun's own sanitizer runtime when out is still empty.
void append_runtime(char *out, char **end, const char *lib) {
    if (*end == out && *kOwnSanitizer != '\0') append_entry(out, end, kOwnSanitizer, text_len(kOwnSanitizer));
    append_entry(out, end, lib, text_len(lib));
}

}  // namespace

size_t preload_size(const char *lib, const char *old) {
    return (old == nullptr ? 0 : text_len(old)) + text_len(lib) + text_len(kOwnSanitizer) + 3;
}

void preload_with(const char *lib, const char *old, char *out) {
    if (old == nullptr) old = "";
    char *end = out;
    bool placed = false;
    for (const char *entry = old; *entry != '\0';) {
        size_t len = entry_len(entry);
        if (len > 0) {
            if (!placed && !is_sanitizer_runtime(entry, len)) {
                append_runtime(out, &end, lib);
                placed = true;
            }
            append_entry(out, &end, entry, len);
        }
        entry += len + (entry[len] != '\0');
    }
    if (!placed) append_runtime(out, &end, lib);
    *end = '\0';
}

}  // namespace vekrun
