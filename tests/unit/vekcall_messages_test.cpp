// How `vek serve` (and `vek call`'s answer) shows a message: text that a
// client put in the union beside the numbers it makes, a notification
// announced with its notifier as vektrace names it, plain numbers as
// numbers. It used to print "m1p1 1819043176" for text and "m_type 4109"
// alone for a notification.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "message_fields.h"
#include "vek/vekminix.h"

namespace {

struct Case {
    const char *name;
    int m_source, m_type;
    const char *body;  // bytes put at the start of the union ("" for none)
    size_t body_size;
    int m2l2;          // a notification's time (0: none set)
    int m1i1 = 0, m1i2 = 0, m1i3 = 0;
    const char *arrival;    // the announcing line
    const char *fields;     // the fields of view 1, after m_source and m_type
};

message make(const Case &k) {
    message m;
    std::memset(&m, 0, sizeof m);
    m.m_source = k.m_source;
    m.m_type = k.m_type;
    std::memcpy(&m.m_u, k.body, k.body_size);
    if (k.m1i1) m.m_u.m_m1.m1i1 = k.m1i1;  // (0: the body's bytes stay)
    if (k.m1i2) m.m_u.m_m1.m1i2 = k.m1i2;
    if (k.m1i3) m.m_u.m_m1.m1i3 = k.m1i3;
    if (k.m2l2) m.m_u.m_m2.m2l2 = k.m2l2;
    return m;
}

TEST(VekcallMessages, TextBesideNumbersAndNotificationsByTheirNotifier) {
    const int user = 35547;  // a user process's endpoint: slot 8, generation 1
    const Case cases[] = {
        {"text across two fields", user, 1, "hello", 5, 0, 0, 0, 0, "received\n",
         "m1i1 1819043176 \"hell\"\nm1i2 111 \"o\"\nm1i3 0\nm1p1 0\nm1p2 0\nm1p3 0\n"},
        {"text with a quote, then a number", user, 2, "a\"b!", 4, 0, 0, 7, 0, "received\n",
         "m1i1 560079457 \"a\\x22b!\"\nm1i2 7\nm1i3 0\nm1p1 0\nm1p2 0\nm1p3 0\n"},
        {"plain numbers, a lone printable byte among them", user, 20, "", 0, 0, 100, -1, 4194305, "received\n",
         "m1i1 100\nm1i2 -1\nm1i3 4194305\nm1p1 0\nm1p2 0\nm1p3 0\n"},
        {"a notification from the system task", SYSTEM, NOTIFY_MESSAGE + (SYSTEM + NR_TASKS), "", 0, 1718115891,
         0, 0, 0, "received notification from system(-2), time 1718115891\n", nullptr},
        {"a notification from a user process", user, NOTIFY_MESSAGE + (8 + NR_TASKS), "", 0, 42, 0, 0, 0,
         "received notification from 35547(8), time 42\n", nullptr},
        {"pm's answer above 0x1000 is no notification", PM_PROC_NR, 4194305, "", 0, 0, 0, 0, 0, "received\n",
         "m1i1 0\nm1i2 0\nm1i3 0\nm1p1 0\nm1p2 0\nm1p3 0\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        message m = make(k);
        EXPECT_EQ(vekcall::arrival(m), k.arrival);
        std::string shown = vekcall::describe(m, 1);
        EXPECT_NE(shown.find("\nm_type " + std::to_string(k.m_type) + "\n"), std::string::npos) << shown;
        if (k.fields) {
            std::string fields = shown.substr(shown.find("\nm1i1") + 1);
            EXPECT_EQ(fields, k.fields);
        }
    }
}

// The name field keeps its own text; a number in the view beside it that
// is text too shows it, one that is not does not.
TEST(VekcallMessages, NameFieldAndItsNeighbours) {
    message m;
    std::memset(&m, 0, sizeof m);
    m.m_source = PM_PROC_NR;
    m.m_type = 5;
    m.m_u.m_m3.m3i1 = 0x6b6f;  // "ok"
    m.m_u.m_m3.m3i2 = 3;
    std::memcpy(m.m_u.m_m3.m3ca1, "hello", 5);
    EXPECT_EQ(vekcall::describe(m, 3), "m_source 0 (pm)\nm_type 5\nm3i1 27503 \"ok\"\nm3i2 3\nm3p1 0\nm3ca1 \"hello\"\n");
}

}  // namespace
