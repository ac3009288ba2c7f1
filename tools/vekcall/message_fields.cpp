// The message's fields by name. Offsets and widths come from the header's
// own declarations (offsetof, sizeof), so this table restates no layout.
#include "message_fields.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "system_names.h"
#include "vek/vekminix.h"
#include "vekdecode.h"

namespace vekcall {
namespace {

// Turns NAME=VALUE text into bytes of a message and turns one view of a message back into text.
// Both directions go through one constant table, kFields: set_field looks a name up there and
// writes at the entry's offset, and describe walks the table and reads the entries of the view it
// is asked for. An entry's size selects its handling, as a 2-byte integer, a 4-byte integer or the
// 14-byte text. No state is kept between calls; the caller owns the message.
struct Field {
    const char *name;
    int view;       // 1-5, 7, 8
    size_t offset;  // in message
    size_t size;    // 2, 4, or 14 for m3ca1
};

// The view number is pasted into the union member's name: (1, m1i1) becomes {"m1i1", 1,
// offsetof(message, m_u.m_m1.m1i1), ...}.
#define VEKCALL_FIELD(view, name) \
    {#name, view, offsetof(message, m_u.m_m##view.name), sizeof(message::m_u.m_m##view.name)}

constexpr Field kFields[] = {
    VEKCALL_FIELD(1, m1i1), VEKCALL_FIELD(1, m1i2), VEKCALL_FIELD(1, m1i3),
    VEKCALL_FIELD(1, m1p1), VEKCALL_FIELD(1, m1p2), VEKCALL_FIELD(1, m1p3),
    VEKCALL_FIELD(2, m2i1), VEKCALL_FIELD(2, m2i2), VEKCALL_FIELD(2, m2i3),
    VEKCALL_FIELD(2, m2l1), VEKCALL_FIELD(2, m2l2), VEKCALL_FIELD(2, m2p1),
    VEKCALL_FIELD(3, m3i1), VEKCALL_FIELD(3, m3i2), VEKCALL_FIELD(3, m3p1),
    VEKCALL_FIELD(3, m3ca1),
    VEKCALL_FIELD(4, m4l1), VEKCALL_FIELD(4, m4l2), VEKCALL_FIELD(4, m4l3),
    VEKCALL_FIELD(4, m4l4), VEKCALL_FIELD(4, m4l5),
    VEKCALL_FIELD(5, m5c1), VEKCALL_FIELD(5, m5c2), VEKCALL_FIELD(5, m5i1),
    VEKCALL_FIELD(5, m5i2), VEKCALL_FIELD(5, m5l1), VEKCALL_FIELD(5, m5l2),
    VEKCALL_FIELD(5, m5l3),
    VEKCALL_FIELD(7, m7i1), VEKCALL_FIELD(7, m7i2), VEKCALL_FIELD(7, m7i3),
    VEKCALL_FIELD(7, m7i4), VEKCALL_FIELD(7, m7p1), VEKCALL_FIELD(7, m7p2),
    VEKCALL_FIELD(8, m8i1), VEKCALL_FIELD(8, m8i2), VEKCALL_FIELD(8, m8p1),
    VEKCALL_FIELD(8, m8p2), VEKCALL_FIELD(8, m8p3), VEKCALL_FIELD(8, m8p4),
};
#undef VEKCALL_FIELD

// Doubles as the mark of the text field: set_field and describe treat an entry of this size as
// text, so no integer field may have this width.
constexpr size_t kTextSize = sizeof(message::m_u.m_m3.m3ca1);

const Field *field_named(const std::string &name) {
    for (const Field &f : kFields)
        if (name == f.name) return &f;
    return nullptr;
}

// Reads text as an integer (decimal, 0x hexadecimal or 0 octal) into
// *value; false when it is none.
bool parse_integer(const std::string &text, long long *value, bool *overflow) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    *value = std::strtoll(text.c_str(), &end, 0);
    *overflow = errno == ERANGE;
    return *end == '\0';
}

// Parses value for a field of size bytes: a number that the field holds,
// read as signed or unsigned (0xFFFFFFFF is -1 of a 32-bit field). Anything
// else is refused with why set: a value cut to the field's width would
// reach the partner as another number than the one asked for.
bool parse_field_value(const std::string &name, const std::string &value, size_t size,
                       long long *number, std::string *why) {
    bool overflow = false;
    if (!parse_integer(value, number, &overflow)) {
        *why = name + ": '" + value + "' is not a number";
        return false;
    }
    const long long low = size == sizeof(int16_t) ? INT16_MIN : INT32_MIN;
    const long long high = size == sizeof(int16_t) ? UINT16_MAX : UINT32_MAX;
    if (overflow || *number < low || *number > high) {
        *why = name + ": '" + value + "' is out of range (" + std::to_string(low) + " to " +
               std::to_string(high) + ")";
        return false;
    }
    return true;
}

// The integer field f of m, sign-extended from its width.
long read_integer(const message &m, const Field &f) {
    const char *at = reinterpret_cast<const char *>(&m) + f.offset;
    if (f.size == sizeof(int16_t)) {
        int16_t v;
        // Copied rather than read through a cast pointer, which keeps clear of alignment and
        // aliasing rules.
        std::memcpy(&v, at, sizeof v);
        return v;
    }
    int32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

void write_integer(message &m, const Field &f, long long value) {
    char *at = reinterpret_cast<char *>(&m) + f.offset;
    if (f.size == sizeof(int16_t)) {
        int16_t v = int16_t(value);
        std::memcpy(at, &v, sizeof v);
    } else {
        int32_t v = int32_t(value);
        std::memcpy(at, &v, sizeof v);
    }
}

// The name field as text, as the tracer shows outside bytes: printable bytes
// up to the first zero, others as \xNN.
std::string text_of(const char *bytes) {
    // A text of full length has no terminating zero, so the scan is bounded by the field's size.
    return vektrace::printable({reinterpret_cast<const uint8_t *>(bytes), strnlen(bytes, kTextSize)});
}

std::span<const uint8_t> body_of(const message &m) {
    return {reinterpret_cast<const uint8_t *>(&m.m_u), sizeof m.m_u};
}

// "1819043176 \"hell\"": an integer field, and the text its bytes carry
// beside it when they are text (a client that sent a string in the union).
std::string integer_text(const message &m, const Field &f) {
    std::string out = std::to_string(read_integer(m, f));
    if (auto text = vektrace::field_text(body_of(m), f.offset - offsetof(message, m_u), f.size))
        out += " \"" + *text + "\"";
    return out;
}

// The record the tracer's decoder reads: the message as a RECEIVE_ACK brings it.
vektrace::Record record_of(const message &m) {
    vektrace::Record r;
    r.code = RECEIVE_ACK;
    r.m_source = m.m_source;
    r.m_type = m.m_type;
    std::memcpy(r.words, &m.m_u, sizeof r.words);
    return r;
}

}  // namespace

bool is_notification(const message &m) { return vektrace::is_notification(record_of(m)); }

std::string arrival(const message &m) {
    if (!is_notification(m)) return "received\n";
    vektrace::Record r = record_of(m);
    return "received notification from " + vektrace::process_label(m.m_source, system_name(m.m_source)) +
           ", time " + std::to_string(vektrace::notify_time(r)) + "\n";
}

bool valid_view(int view) { return view >= 1 && view <= 8 && view != 6; }

int set_field(message &m, const std::string &assignment, std::string *why) {
    size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
        *why = "'" + assignment + "' is not FIELD=VALUE";
        return -1;
    }
    std::string name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
    long long number = 0;
    if (name == "m_type") {
        if (!parse_field_value(name, value, sizeof m.m_type, &number, why)) return -1;
        m.m_type = int32_t(number);
        return 0;
    }
    const Field *f = field_named(name);
    if (!f) {
        *why = "no field '" + name + "' (m_type, or m1i1 ... m8p4 of the union)";
        return -1;
    }
    if (f->size == kTextSize) {
        if (value.size() > kTextSize) {
            *why = name + ": at most 14 bytes";
            return -1;
        }
        std::memset(m.m_u.m_m3.m3ca1, 0, kTextSize);
        std::memcpy(m.m_u.m_m3.m3ca1, value.data(), value.size());
        return f->view;
    }
    if (!parse_field_value(name, value, f->size, &number, why)) return -1;
    write_integer(m, *f, number);
    return f->view;
}

std::string describe(const message &m, int view) {
    std::string out = "m_source " + std::to_string(m.m_source);
    if (std::string name = system_name(m.m_source); !name.empty()) out += " (" + name + ")";
    out += "\nm_type " + std::to_string(m.m_type) + "\n";
    for (const Field &f : kFields) {
        if (f.view != view) continue;
        out += f.name;
        out += ' ';
        out += f.size == kTextSize ? "\"" + text_of(m.m_u.m_m3.m3ca1) + "\"" : integer_text(m, f);
        out += '\n';
    }
    return out;
}

}  // namespace vekcall
