// The logging facility, quiet: every line is still formatted (so that a bad
// format or an unbounded %s reaches the sanitizers) but written nowhere.
// The fuzzer's own definitions take the place of libvekipc's.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vek/veklog.h"

// Set when the kernel reports that a COPYOUT block did not come in time:
// the harness promises it always comes, so this is a failed run.
bool vekfuzz_copy_timed_out = false;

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
    if (std::strstr(fmt, "no block within") != nullptr)
        vekfuzz_copy_timed_out = true;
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
