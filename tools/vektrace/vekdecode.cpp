// Decoding of one vek datagram. The record is read byte by byte as
// little-endian, so the decoder does not depend on the host's layout.
#include "vekdecode.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "vek/vekminix.h"
#include "vek/vekproto.h"

namespace vektrace {
namespace {

// The protocol table's columns, in this decoder's terms.
constexpr bool PROC = true;
constexpr bool KERNEL = false;
constexpr int32_t NO_ANSWER = 0;
using enum Partner;

// The value and channel columns are dropped. The bare name supplies the number and #name its
// spelling, while the null meaning marks a code that is not an error.
#define VEK_TRACE_CODE_(name, value, channel, sender, partner, answer) {name, #name, sender, partner, answer, nullptr},
#define VEK_TRACE_ERROR_(name, value, channel, meaning) {name, #name, KERNEL, NO_PARTNER, NO_ANSWER, meaning},
constexpr CodeInfo kCodes[] = {VEK_WIRE_CODES(VEK_TRACE_CODE_) VEK_WIRE_ERRORS(VEK_TRACE_ERROR_)};
#undef VEK_TRACE_ERROR_
#undef VEK_TRACE_CODE_

// The offset of each field of the record, by its name in the protocol table.
struct FieldOffsets {
#define VEK_TRACE_FIELD_(name, member, offset, size, meaning) size_t name = offset;
    VEK_WIRE_FIELDS(VEK_TRACE_FIELD_)
#undef VEK_TRACE_FIELD_
};
// Each member has a default initializer, which is what lets this constexpr object be declared
// without one.
constexpr FieldOffsets kAt;

// The little-endian 32-bit word at offset off.
uint32_t word_at(std::span<const uint8_t> b, size_t off) {
    // Bytes are widened before the shift, since a promoted signed int would take a high byte into
    // its sign bit. Bytes 01 ff 00 00 give 0xff01. Nothing is checked here: the caller ensures
    // that off + 4 bytes exist.
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
           uint32_t(b[off + 3]) << 24;
}

int32_t int_at(std::span<const uint8_t> b, size_t off) { return int32_t(word_at(b, off)); }

// A whole decimal or 0x-hexadecimal integer, possibly negative; nullopt otherwise.
std::optional<long> parse_integer(const std::string &text) {
    // For an empty string strtol leaves end on the terminator, so the test below would accept it
    // as 0.
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (*end != '\0') return std::nullopt;
    return v;
}

bool is_printable(uint8_t c) { return c >= 0x20 && c < 0x7f; }

}  // namespace

std::optional<Record> parse_record(std::span<const uint8_t> b) {
    // Only a short datagram is refused. A longer one decodes from its first bytes, which
    // trace_datagram uses for over-long IPC records.
    if (b.size() < VEK_MSG_SIZE) return std::nullopt;
    Record r;
    r.code = int_at(b, kAt.code);
    r.spid = int_at(b, kAt.spid);
    r.seq = word_at(b, kAt.seq);
    r.p_nr = int_at(b, kAt.p_nr);
    r.p_endpoint = int_at(b, kAt.p_endpoint);
    r.srcdst = int_at(b, kAt.srcdst);
    r.m_source = int_at(b, kAt.m_source);
    r.m_type = int_at(b, kAt.m_type);
    for (size_t i = 0; i < std::size(r.words); ++i) r.words[i] = int_at(b, kAt.m_u + 4 * i);
    // The copy may lack a terminating zero, so readers must bound its length as bind_name does.
    std::memcpy(r.m3ca1, b.data() + kAt.m3ca1, sizeof r.m3ca1);
    return r;
}

const CodeInfo *code_info(int32_t code) {
    for (const CodeInfo &c : kCodes)
        if (c.code == code) return &c;
    return nullptr;
}

const char *code_name(int32_t code) {
    const CodeInfo *c = code_info(code);
    return c ? c->name : nullptr;
}

bool is_answer_code(int32_t code) {
    // Without the NO_ANSWER test, code 0 would match every row that has no answer.
    for (const CodeInfo &c : kCodes)
        if (c.answer != NO_ANSWER && c.answer == code) return true;
    return false;
}

std::optional<int32_t> code_from_text(const std::string &text) {
    for (const CodeInfo &c : kCodes)
        if (strcasecmp(c.name, text.c_str()) == 0) return c.code;
    // A number need not be in the table, so unknown codes can be asked for too.
    if (auto v = parse_integer(text)) return int32_t(*v);
    return std::nullopt;
}

// For 35547, 35551 rem 35539 is 12, less 4 gives slot 8; the generation is 1.
int32_t endpoint_slot(int32_t e) { return vek_endpoint_nr(e); }

int32_t endpoint_generation(int32_t e) { return vek_endpoint_gen(e); }

std::string endpoint_text(int32_t e) {
    if (e == ANY) return "ANY";
    if (e == NONE) return "NONE";
    return std::to_string(e);
}

std::string process_label(int32_t e, const std::string &name) {
    if (e == ANY || e == NONE) return endpoint_text(e);
    return (name.empty() ? std::to_string(e) : name) + "(" + std::to_string(endpoint_slot(e)) + ")";
}

std::string bind_name(const Record &r) {
    size_t n = strnlen(r.m3ca1, VEK_NAME_LEN);
    return printable({reinterpret_cast<const uint8_t *>(r.m3ca1), n});
}

bool is_notification(const Record &r) { return vek_is_notification(r.code, r.m_type, r.m_source); }

// Meaningful only when is_notification holds: m_type 0x100c gives process number 8.
int32_t notifier_nr(const Record &r) { return r.m_type - NOTIFY_MESSAGE - NR_TASKS; }

std::string printable(std::span<const uint8_t> bytes) {
    std::string out;
    for (uint8_t c : bytes) {
        // Backslash and quote are escaped although printable, so callers can put the result
        // between quotes and an escape stays distinguishable from literal text.
        if (is_printable(c) && c != '\\' && c != '"') {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::optional<std::string> field_text(std::span<const uint8_t> body, size_t offset, size_t size) {
    if (offset + size > body.size()) return std::nullopt;
    size_t n = 0;
    while (n < size && is_printable(body[offset + n])) ++n;
    if (n == 0) return std::nullopt;
    for (size_t i = n; i < size; ++i)
        if (body[offset + i] != 0) return std::nullopt;  // not text alone
    // The run of printable bytes the field's text belongs to, across fields.
    size_t first = offset, last = offset + n;
    while (first > 0 && is_printable(body[first - 1])) --first;
    while (last < body.size() && is_printable(body[last])) ++last;
    // A field holding 'A' and three zeros is rejected when its neighbours are not printable. With
    // "hell" in the field before, "o" and three zeros belongs to a run of five and is kept.
    if (last - first < 2) return std::nullopt;
    return printable(body.subspan(offset, n));
}

}  // namespace vektrace
