// `vek call`'s message fields by name: a value is written only when the
// field holds it; one out of the field's range is refused with a reason,
// never cut to the field's width.
#include <string>

#include <gtest/gtest.h>

#include "message_fields.h"

namespace {

TEST(VekcallFields, AValueIsWrittenOnlyWhenTheFieldHoldsIt)
{
    struct Case {
        const char *assignment;
        int view;         // the answer of set_field: -1 refused
        const char *why;  // part of the reason, when refused
        const char *shown;  // the field's line in describe, when accepted
    } cases[] = {
        {"m1i1=2147483647", 1, "", "m1i1 2147483647"},
        {"m1i1=-2147483648", 1, "", "m1i1 -2147483648"},
        {"m1i1=0xFFFFFFFF", 1, "", "m1i1 -1"},  // a 32-bit pattern, as the field shows it
        {"m1i1=4294967296", -1, "out of range", nullptr},
        {"m1i1=-2147483649", -1, "out of range", nullptr},
        {"m1i1=99999999999999999999", -1, "out of range", nullptr},  // past what strtoll reads
        {"m1i1=-99999999999999999999", -1, "out of range", nullptr},
        {"m1i1=0x1FFFFFFFF", -1, "out of range", nullptr},
        {"m1i1=12abc", -1, "not a number", nullptr},
        {"m1i1=", -1, "not a number", nullptr},
        {"m5c1=32767", 5, "", "m5c1 32767"},
        {"m5c1=-32768", 5, "", "m5c1 -32768"},
        {"m5c1=65536", -1, "out of range", nullptr},  // a 16-bit field
        {"m5c1=-32769", -1, "out of range", nullptr},
        {"m_type=99999999999", -1, "out of range", nullptr},
        {"m_type=-7", 0, "", "m_type -7"},
    };
    for (const Case &c : cases) {
        message m{};
        std::string why;
        int view = vekcall::set_field(m, c.assignment, &why);
        EXPECT_EQ(c.view, view) << c.assignment << ": " << why;
        if (c.view < 0) {
            EXPECT_NE(std::string::npos, why.find(c.why)) << c.assignment << ": " << why;
            EXPECT_EQ(0, m.m_type) << c.assignment << " changed the message";
            EXPECT_EQ(0, m.m_u.m_m1.m1i1) << c.assignment << " changed the message";
            continue;
        }
        std::string shown = vekcall::describe(m, view == 0 ? 1 : view);
        EXPECT_NE(std::string::npos, shown.find(std::string("\n") + c.shown + "\n"))
            << c.assignment << " shows:\n" << shown;
    }
}

}  // namespace
