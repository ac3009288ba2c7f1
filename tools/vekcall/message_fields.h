// The fields of a MINIX message by their names (m_type, m1i1 ... m8p4,
// m3ca1), as minix/ipc.h lays them out: read, written and shown by name, and
// how a message that arrived is announced.
#pragma once

#include <string>

#include "minix/ipc.h"

namespace vekcall {

// Sets the field named by "NAME=VALUE" in m (an integer in decimal or 0x
// hexadecimal that the field's width holds, signed or unsigned; the text
// itself for m3ca1, at most 14 bytes). Returns the view
// (1-5, 7, 8) the field belongs to, 0 for m_type; -1 with why set on a bad
// assignment.
int set_field(message &m, const std::string &assignment, std::string *why);

// "m_source 0 (pm)\nm_type 20\nm1i1 ...": one line per field of m in the
// given view (1-5, 7, 8); m_source with the system name of its endpoint, if
// any; an integer field whose bytes are text with that text beside it
// ("m1i1 1819043176 \"hell\"").
std::string describe(const message &m, int view);

// True for a notification from the kernel (m_type 0x1000 plus the notifier's
// table index, m_source the notifier): its sender waits for no answer.
bool is_notification(const message &m);

// The line that announces a message that arrived: "received", or for a
// notification "received notification from system(-2), time 1718115891",
// its notifier named as vektrace names it.
std::string arrival(const message &m);

// True for the views of the union: 1 to 5, 7 and 8.
bool valid_view(int view);

}  // namespace vekcall
