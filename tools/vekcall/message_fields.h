// The fields of a MINIX message by their names (m_type, m1i1 ... m8p4,
// m3ca1), as minix/ipc.h lays them out: read, written and shown by name.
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
// given view (1-5, 7, 8); m_source with the system name of its endpoint, if any.
std::string describe(const message &m, int view);

// True for the views of the union: 1 to 5, 7 and 8.
bool valid_view(int view);

}  // namespace vekcall
