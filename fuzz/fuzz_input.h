// The fuzz input's encoding, shared by the harness and the seed generator.
//
// An input is a series of operations. Each starts with one byte whose low
// four bits choose the operation:
//
//   OP_CTRL, OP_IPC  a structured datagram (STRUCT_LEN bytes follow): the
//                    fields are picked relative to the live table (the current
//                    endpoint of slot k, its expected sequence number, ...),
//                    so that mutations reach deep rendezvous states quickly
//   OP_RAW           a raw datagram: a byte with the source (bits 0-1) and
//                    the channel (bit 2), a length byte, then that many bytes
//   OP_DEATH         the system task's death verdict for slot (byte % 104)
//   OP_DUMP          the SIGUSR1 table dump
//   OP_BURST         from now on datagrams are only sent, not served, until
//                    OP_SERVE: they reach the kernel as one burst
//   OP_SERVE         serve everything waiting on both channels
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "vek/vekminix.h"

namespace vekfuzz {

enum : uint8_t {
    OP_CTRL = 0,
    OP_IPC = 1,
    OP_RAW = 2,
    OP_DEATH = 3,
    OP_DUMP = 4,
    OP_BURST = 5,
    OP_SERVE = 6,
};

constexpr int SOURCES = 4;         // sockets that datagrams come from
constexpr size_t RAW_MAX = 96;     // longest raw datagram
constexpr size_t STRUCT_LEN = 10;  // bytes after the op byte of OP_CTRL/OP_IPC

// Fields of a structured datagram, in input order after the op byte.
struct structured_t {
    uint8_t src;       // source socket (% SOURCES)
    uint8_t code;      // index into the code table (% its size)
    uint8_t ep_mode;   // how p_endpoint is chosen (see endpoint_pick)
    uint8_t ep_slot;   // the slot index it is relative to (% 104)
    uint8_t seq_mode;  // expected pseq, off by one, or raw
    uint8_t dst_mode;  // how srcdst is chosen
    uint8_t dst_slot;
    uint8_t msg;       // name, status/count or m_type, by code
    uint8_t len;       // 60 mostly; short or long datagrams now and then
    uint8_t extra;     // raw value for the modes that take one
};
static_assert(sizeof(structured_t) == STRUCT_LEN);

// The code table that structured_t::code indexes: every code and error code
// of the protocol table, then values that are no code. C_<name> is the index
// of a code, for the seed generator.
#define VEK_FUZZ_CODE_INDEX_(name, ...) C_##name,
enum : uint8_t {
    VEK_WIRE_CODES(VEK_FUZZ_CODE_INDEX_) VEK_WIRE_ERRORS(VEK_FUZZ_CODE_INDEX_)
    C_ZERO, C_FIVE, C_MINUS1, C_INTMAX,
};
#undef VEK_FUZZ_CODE_INDEX_
#define VEK_FUZZ_CODE_(name, ...) name,
constexpr int CODES[] = {VEK_WIRE_CODES(VEK_FUZZ_CODE_) VEK_WIRE_ERRORS(VEK_FUZZ_CODE_) 0, 5, -1, INT_MAX};
#undef VEK_FUZZ_CODE_
static_assert(sizeof CODES / sizeof CODES[0] == C_INTMAX + 1);

// Modes of ep_mode / dst_mode (taken % ENDPOINT_MODES).
enum : uint8_t {
    EP_CURRENT = 0,   // the slot's current endpoint
    EP_OLDER = 1,     // one generation before it
    EP_NEWER = 2,     // one generation after it
    EP_SMALL = 3,     // extra - 8: around the system slots
    EP_SPECIAL = 4,   // ANY, NONE, 0, -5, 100
    EP_EXTREME = 5,   // near INT_MAX / INT_MIN
    ENDPOINT_MODES = 6,
};

// Modes of seq_mode (taken % 4).
enum : uint8_t { SEQ_EXPECTED = 0, SEQ_BEHIND = 1, SEQ_AHEAD = 2, SEQ_RAW = 3 };

}  // namespace vekfuzz
