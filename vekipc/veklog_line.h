// One log line, "<tag>module:func:line: text", and what a thread keeps of
// the places it logs from so that a line from the same place with the same
// format is put together from its known parts (libvekipc's own; nothing
// here is exported).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

namespace veklog __attribute__((visibility("hidden"))) {

// Longest line: a whole data block (4096 bytes) with its prefix and text.
constexpr size_t kLineMax = 4608;

// Where a line is written from: its tag ("DEBUG ", "ERROR ", "" for a
// notice), module, function and line number.
struct Site {
    const char *tag, *module, *func;
    unsigned line;
};

// The conversions a learned format may hold: printf's plain %d %i %u %x %X
// and %s, and the same with l (%% is part of the text).
enum class Conv : uint8_t { Int, Long, Unsigned, UnsignedLong, Hex, HexLong, HexUpper, HexUpperLong, Text };

constexpr unsigned kSiteText = 240;         // the constant text of one line, at most
constexpr unsigned kSiteConversions = 12;   // its conversions, at most
constexpr uint8_t kWholeFormat = 0xff;      // only the prefix is known

// What a thread learned of one site and format: the line's constant text
// (the prefix and the format's text between its conversions, back to back,
// with room to copy it 16 bytes at a time) and the conversions that come
// between its pieces. A format with anything else (a width, a precision,
// another conversion) keeps only its prefix here and is formatted whole.
// The texts are known by their addresses: module and function names and
// formats are constants, never rewritten.
struct SiteLine {
    Site at;
    const char *fmt;                          // null: the slot is empty
    uint8_t conversions;                      // or kWholeFormat
    uint8_t piece[kSiteConversions + 1];      // text before each conversion, and after the last
    Conv conv[kSiteConversions];
    char text[kSiteText + 16];
};

constexpr unsigned kSiteSlots = 128;

// The sites a thread logged from last, found by their address and format.
struct SiteCache {
    SiteLine slot[kSiteSlots];
};

// Formats the line into line (kLineMax bytes) and returns its length. A
// standard-error line (end_line) always ends, one cut at the limit too, so
// that the next line never runs into it; a notice may end without one on
// purpose (the runtime's "Set VeK signal handler" line is finished by its
// "<OK>"). cache, when given, keeps what the line's site taught.
size_t format_line(char *line, const Site &at, const char *fmt, va_list ap, bool end_line,
                   SiteCache *cache);

}  // namespace veklog
