// The logging facility, quiet: every line is still formatted (so that a bad
// format or an unbounded %s reaches the sanitizers) but written nowhere.
// The fuzzer's own definitions take the place of libvekipc's.
#include <cstdarg>
#include <cstdio>

#include "vek/veklog.h"

namespace {

void format_and_drop(const char *fmt, va_list ap)
{
    char line[8192];
    std::vsnprintf(line, sizeof line, fmt, ap);
}

}  // namespace

extern "C" void vek_log_trace(const char *, const char *, unsigned, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    format_and_drop(fmt, ap);
    va_end(ap);
}

extern "C" void vek_log_error(const char *, const char *, unsigned, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    format_and_drop(fmt, ap);
    va_end(ap);
}

extern "C" void vek_log_notice(const char *, const char *, unsigned, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    format_and_drop(fmt, ap);
    va_end(ap);
}
