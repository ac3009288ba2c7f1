// Decoding of one vek datagram: the 60-byte record, its code, its endpoints.
// Pure functions over bytes; no state, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vektrace {

// One vek_msg_t as it travels, field by field (little-endian on the wire).
struct Record {
    int32_t code = 0;
    int32_t spid = 0;
    uint32_t seq = 0;
    int32_t p_nr = 0;
    int32_t p_endpoint = 0;
    int32_t srcdst = 0;
    int32_t m_source = 0;
    int32_t m_type = 0;
    int32_t words[7] = {};   // the body m_u as seven 32-bit words
    char m3ca1[14] = {};     // the body read as mess_3's name field
};

// The record in the first 60 bytes of a datagram; nullopt when it is shorter.
std::optional<Record> parse_record(std::span<const uint8_t> bytes);

// What names the other process of a datagram (the protocol table's column).
enum class Partner { NO_PARTNER, TO_SRCDST, FROM_SRCDST, FROM_M_SOURCE };

// What the protocol table says of a code or an error code.
struct CodeInfo {
    int32_t code;
    const char *name;    // "SENDREC", "EBADSEQ", "ETABLEFULL"
    bool from_process;   // sent by a process to the kernel, else by the kernel
    Partner partner;
    int32_t answer;      // the code that answers it (besides an error); 0 for none
    const char *meaning; // of an error code; nullptr for the others
};

// The table's entry of a code; nullptr when unknown.
const CodeInfo *code_info(int32_t code);

// The name of a code ("SENDREC", "EBADSEQ", "ETABLEFULL"); nullptr when unknown.
const char *code_name(int32_t code);

// True when the code answers some code of the table (SEND_ACK, HELLO_ACK, ...).
bool is_answer_code(int32_t code);

// The code for a name or a number ("sendrec", "0xff01", "-34"); nullopt if neither.
std::optional<int32_t> code_from_text(const std::string &text);

// True for the error answers (a negative code).
inline bool is_error_code(int32_t code) { return code < 0; }

// The slot an endpoint resolves to: ((e + 4) rem 35539) - 4.
int32_t endpoint_slot(int32_t endpoint);

// The generation of an endpoint: (e + 4) / 35539.
int32_t endpoint_generation(int32_t endpoint);

// "ANY", "NONE" or the endpoint in decimal.
std::string endpoint_text(int32_t endpoint);

// A process as the tools show it: "pm(0)", "MX01234(8)" (its name and slot),
// "35547(8)" when its name is not known (empty), "ANY" and "NONE" as such.
std::string process_label(int32_t endpoint, const std::string &name);

// The process name carried in m3ca1 by a BIND: at most 8 bytes, up to a zero.
std::string bind_name(const Record &r);

// m1i1: the byte count of COPYIN, COPYOUT and their acknowledgements.
inline int32_t copy_count(const Record &r) { return r.words[0]; }

// m2l2: the time stamp of a notification.
inline int32_t notify_time(const Record &r) { return r.words[4]; }

// True when a RECEIVE_ACK carries a notification: m_type is 0x1000 plus the
// table index (p_nr + 4) of the notifier, whose endpoint is in m_source
// (vek_is_notification: the rule beside the protocol table).
bool is_notification(const Record &r);

// The process number of the notifier of a notification (m_type - 0x1000 - 4).
int32_t notifier_nr(const Record &r);

// Printable text of outside bytes: printable ASCII kept, others as \xNN.
std::string printable(std::span<const uint8_t> bytes);

// The text that the field at [offset, offset + size) of a message body
// carries, as printable shows it: its bytes when they are printable, zero
// bytes after them allowed, and belong to a run of at least two printable
// bytes of the body (text may go on in the next field; a lone byte is a small
// number more likely). nullopt for a number or other bytes.
std::optional<std::string> field_text(std::span<const uint8_t> body, size_t offset, size_t size);

}  // namespace vektrace
