// One log line: its prefix and text. A thread that logs from the same
// place with the same format again (the kernel writes the same few dozen
// lines for every request) copies the line's constant text and converts
// only the arguments, instead of formatting the prefix and scanning the
// format anew.
#include "veklog_line.h"

#include <string.h>

#include "vek/veklog.h"
#include "veklog_text.h"

namespace veklog {
namespace {

// ---- the prefix ---------------------------------------------------------

// The module name a source file declared, at most 63 bytes.
void put_module(Out *o, const char *module) {
    size_t len = strlen(module);
    o->put(module, len < 63 ? len : 63);
}

// The line number: two digits a step, one copy into the line.
void put_uint(Out *o, unsigned v) {
    char tmp[12], *end = tmp + sizeof tmp;
    char *first = v == 0 ? end - 1 : to_digits(v, 10, false, end);
    if (v == 0) *first = '0';
    o->put(first, size_t(end - first));
}

// "<tag>module:func:line: ".
void put_prefix(Out *o, const Site &at) {
    if (*at.tag != '\0') o->put(at.tag, strlen(at.tag));
    put_module(o, at.module);
    o->put(':');
    o->put(at.func, strlen(at.func));
    o->put(':');
    put_uint(o, at.line);
    o->put(": ", 2);
}

// ---- learning a site ----------------------------------------------------

// The plain conversion that starts at f (after its '%'): how many bytes it
// takes, 0 when it is not one.
unsigned plain_conversion(const char *f, Conv *c) {
    bool is_long = f[0] == 'l';
    switch (f[is_long]) {
    case 'd': case 'i': *c = is_long ? Conv::Long : Conv::Int; break;
    case 'u': *c = is_long ? Conv::UnsignedLong : Conv::Unsigned; break;
    case 'x': *c = is_long ? Conv::HexLong : Conv::Hex; break;
    case 'X': *c = is_long ? Conv::HexUpperLong : Conv::HexUpper; break;
    case 's':
        if (is_long) return 0;
        *c = Conv::Text;
        break;
    default: return 0;
    }
    return 1 + is_long;
}

// Splits fmt into the text pieces and conversions of s, after the prefix
// already in s.text[0, n); false when fmt holds anything else or its text
// does not fit.
bool learn_format(SiteLine &s, size_t n, const char *fmt) {
    unsigned k = 0;
    size_t start = 0;
    for (const char *f = fmt; *f != '\0';) {
        if (n == kSiteText) return false;
        if (*f != '%' || f[1] == '%') {
            s.text[n++] = *f;
            f += *f == '%' ? 2 : 1;
            continue;
        }
        Conv c;
        unsigned used = plain_conversion(f + 1, &c);
        if (used == 0 || k == kSiteConversions) return false;
        s.piece[k] = uint8_t(n - start);
        s.conv[k++] = c;
        start = n;
        f += 1 + used;
    }
    s.piece[k] = uint8_t(n - start);
    s.conversions = uint8_t(k);
    return true;
}

// Fills s for the site and format; false (s left empty) when even the
// prefix does not fit. Cold: kept out of the path of a learned line.
__attribute__((noinline, cold)) bool learn(SiteLine &s, const Site &at, const char *fmt) {
    s.fmt = nullptr;
    Out o{s.text, 0, kSiteText};
    put_prefix(&o, at);
    if (o.n == kSiteText) return false;
    if (!learn_format(s, o.n, fmt)) {
        s.piece[0] = uint8_t(o.n);
        s.conversions = kWholeFormat;
    }
    s.at = at;
    s.fmt = fmt;
    return true;
}

bool same(const SiteLine &s, const Site &at, const char *fmt) {
    return s.fmt == fmt && s.at.func == at.func && s.at.line == at.line && s.at.module == at.module &&
           s.at.tag == at.tag;
}

// The learned line of the site and format, learned now if it is not known
// (in one of the two slots it may take, an empty one first); null when it
// cannot be.
const SiteLine *learned(SiteCache *cache, const Site &at, const char *fmt) {
    uint64_t key = (uintptr_t(fmt) ^ (uintptr_t(at.func) << 7) ^ at.line) * 0x9e3779b97f4a7c15u;
    unsigned first = unsigned(key >> 57) & ~1u;
    SiteLine *a = &cache->slot[first], *b = &cache->slot[first + 1];
    if (same(*a, at, fmt)) return a;
    if (same(*b, at, fmt)) return b;
    SiteLine *into = a->fmt == nullptr || b->fmt != nullptr ? a : b;
    return learn(*into, at, fmt) ? into : nullptr;
}

// ---- putting a learned line together ------------------------------------

// A constant piece: 16 bytes a step where the line has room beyond it (the
// learned text is padded for that), else the bounded way.
void put_piece(Out *o, const char *text, size_t len) {
    if (o->n + len + 16 > o->cap) {
        o->put(text, len);
        return;
    }
    for (size_t i = 0; i < len; i += 16) memcpy(o->p + o->n + i, text + i, 16);
    o->n += len;
}

// The number of decimal digits of v (1 for 0): that of v | 1, which has as
// many (a power of ten is even).
unsigned decimal_digits(uint64_t v) {
    v |= 1;
    static const uint64_t powers[] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};
    unsigned bits = 64 - unsigned(__builtin_clzll(v));
    unsigned guess = (bits * 1233) >> 12;  // log10(2) ~ 1233 / 4096
    return guess + (v >= powers[guess]);
}

// A number, with its sign when negative: its digits are written in place
// where the line has room for the longest, else the bounded way.
__attribute__((always_inline)) inline void put_number(Out *o, uint64_t v, bool negative, unsigned base,
                                                      bool upper) {
    unsigned nd = base == 10 ? decimal_digits(v) : (67 - unsigned(__builtin_clzll(v | 1))) / 4;
    if (o->n + 24 > o->cap) {
        char tmp[24], *end = tmp + sizeof tmp, *first = end - nd;
        to_digits(v, base, upper, end);
        if (v == 0) *first = '0';
        if (negative) o->put('-');
        o->put(first, nd);
        return;
    }
    if (negative) o->p[o->n++] = '-';
    char *end = o->p + o->n + nd;
    to_digits(v, base, upper, end);
    if (v == 0) end[-1] = '0';
    o->n += nd;
}

void put_signed(Out *o, int64_t x) {
    put_number(o, x < 0 ? 0 - uint64_t(x) : uint64_t(x), x < 0, 10, false);
}

struct Args {
    va_list ap;
};

void put_argument(Out *o, Conv c, Args *a) {
    switch (c) {
    case Conv::Int: return put_signed(o, va_arg(a->ap, int));
    case Conv::Long: return put_signed(o, va_arg(a->ap, long));
    case Conv::Unsigned: return put_number(o, va_arg(a->ap, unsigned), false, 10, false);
    case Conv::UnsignedLong: return put_number(o, va_arg(a->ap, unsigned long), false, 10, false);
    case Conv::Hex: return put_number(o, va_arg(a->ap, unsigned), false, 16, false);
    case Conv::HexLong: return put_number(o, va_arg(a->ap, unsigned long), false, 16, false);
    case Conv::HexUpper: return put_number(o, va_arg(a->ap, unsigned), false, 16, true);
    case Conv::HexUpperLong: return put_number(o, va_arg(a->ap, unsigned long), false, 16, true);
    case Conv::Text: {
        const char *text = va_arg(a->ap, const char *);
        if (text == nullptr) text = "(null)";  // what printf writes for it
        return o->put(text, strlen(text));
    }
    }
}

// The line from its learned pieces and the arguments; returns its length.
size_t put_learned(const SiteLine &s, char *line, va_list ap) {
    Out o{line, 0, kLineMax - 2};
    Args a;
    va_copy(a.ap, ap);
    const char *text = s.text;
    for (unsigned i = 0;; ++i) {
        put_piece(&o, text, s.piece[i]);
        text += s.piece[i];
        if (i == s.conversions) break;
        put_argument(&o, s.conv[i], &a);
    }
    va_end(a.ap);
    return o.n;
}

// The line formatted whole after its prefix (the learned one when known).
__attribute__((noinline)) size_t put_formatted(const SiteLine *s, char *line, const Site &at, const char *fmt, va_list ap) {
    Out o{line, 0, kLineMax - 2};
    if (s != nullptr) o.put(s->text, s->piece[0]);
    else put_prefix(&o, at);
    return o.n + vek_log_vformat(line + o.n, kLineMax - 1 - o.n, fmt, ap);
}

}  // namespace

size_t format_line(char *line, const Site &at, const char *fmt, va_list ap, bool end_line,
                   SiteCache *cache) {
    const SiteLine *s = cache != nullptr ? learned(cache, at, fmt) : nullptr;
    size_t len = s != nullptr && s->conversions != kWholeFormat ? put_learned(*s, line, ap)
                                                                : put_formatted(s, line, at, fmt, ap);
    if (end_line && line[len - 1] != '\n') line[len++] = '\n';
    line[len] = '\0';
    return len;
}

}  // namespace veklog
