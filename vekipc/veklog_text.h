// What the facility's formatter and its lines share: a bounded output and
// the digits of a number (libvekipc's own; nothing here is exported).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace veklog __attribute__((visibility("hidden"))) {

// Appends to a bounded output; bytes beyond the bound are dropped.
struct Out {
    char *p;
    size_t n = 0, cap;  // cap: usable bytes (size - 1)
    void put(char c) {
        if (n < cap) p[n++] = c;
    }
    void put(const char *s, size_t len) {
        size_t k = len < cap - n ? len : cap - n;
        memcpy(p + n, s, k);
        n += k;
    }
    void pad(char c, int count) {
        for (int i = 0; i < count; ++i) put(c);
    }
};

// Writes the digits of v in base 8, 10 or 16 so that they end just before
// end; returns where they start (no digit for 0). Each base has its own
// loop, base 10 two digits at a time: a division by a constant is a
// multiplication, by a variable the slowest instruction there is.
inline char *to_digits(uint64_t v, unsigned base, bool upper, char *end) {
    if (base == 10) {
        static const char pairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        for (; v >= 100; v /= 100) {
            end -= 2;
            memcpy(end, pairs + 2 * (v % 100), 2);
        }
        if (v >= 10) {
            end -= 2;
            memcpy(end, pairs + 2 * v, 2);
        } else if (v > 0) {
            *--end = char('0' + v);
        }
        return end;
    }
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned shift = base == 16 ? 4 : 3;
    for (; v != 0; v >>= shift) *--end = digits[v & (base - 1)];
    return end;
}

}  // namespace veklog
