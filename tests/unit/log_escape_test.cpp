// Text from the wire (names, data blocks) reaches the logs escaped: a process
// must not be able to end a log line early (and write a forged one after it)
// or send the operator's terminal an escape sequence.
#include <string>

#include <gtest/gtest.h>

#include "vek/veklog.h"

namespace {

// Runs chosen byte strings through vek_bounded_text and compares what comes back with the exact
// escaped text. The helper supplies a destination of the requested size and returns a std::string,
// so nothing points into its local buffer afterwards. One test walks a table of cases; the other
// feeds every nonzero byte value at once.
std::string bounded(const std::string &src, unsigned n, unsigned dstsize = 64)
{
    std::string dst(dstsize, '#');
    return vek_bounded_text(dst.data(), dstsize, src.data(), n);
}

struct EscapeCase {
    const char *what;
    std::string src;
    unsigned n;
    // Counts the terminator: with 9, two four-character escapes and the zero fill it, so a third
    // escape is left out whole.
    unsigned dstsize;
    std::string shown;
};

TEST(LogEscape, OutsideTextIsShownEscapedAndBounded)
{
    const EscapeCase cases[] = {
        {"printable text stays", "MX00042", 7, 64, "MX00042"},
        {"stops at the first zero byte", std::string("pm\0xx", 5), 5, 64, "pm"},
        {"stops at n", "ABCDEFGH", 3, 64, "ABC"},
        {"a newline cannot end the line",
         "x\nERROR main:main:1: forged", 27, 64, "x\\nERROR main:main:1: forged"},
        {"carriage return and tab", "a\rb\tc", 5, 64, "a\\rb\\tc"},
        {"terminal escapes", "\x1b[2J\x07", 5, 64, "\\x1b[2J\\x07"},
        {"bytes above ASCII, C1 controls included", "\x9b\xff", 2, 64, "\\x9b\\xff"},
        {"a backslash cannot fake an escape", "\\n", 2, 64, "\\\\n"},
        {"room for the name alone: whole escapes only", "\x1b\x1b\x1b", 3, 9, "\\x1b\\x1b"},
        {"no room at all but the terminator", "abc", 3, 1, ""},
        {"eight-byte name with no terminator", "MX123456", 8, 9, "MX123456"},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.shown, bounded(c.src, c.n, c.dstsize));
    }
}

TEST(LogEscape, TheEscapedSizeAlwaysSuffices)
{
    std::string all;
    // Zero is left out because it would end the text; the int counter can reach 256 and stop the
    // loop.
    for (int c = 1; c < 256; c++)
        all += static_cast<char>(c);
    std::string shown = bounded(all, static_cast<unsigned>(all.size()),
                                VEK_ESCAPED_SIZE(static_cast<unsigned>(all.size())));
    for (char c : shown)
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte " << int(static_cast<unsigned char>(c));
    EXPECT_EQ(std::string::npos, shown.find('\n'));
    // The last source byte is 0xff, so its escape at the end shows that nothing was cut.
    EXPECT_EQ("\\xff", shown.substr(shown.size() - 4)) << "the last byte was cut";
}

}  // namespace
