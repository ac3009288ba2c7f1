// The cost of one trace line, as the kernel writes ~20 of them per request:
// the facility's own formatter with a write per line, the same in a batch,
// and the plain snprintf-and-write way for reference. Standard error goes to
// /dev/null, as in the system benchmark.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <benchmark/benchmark.h>

#include "vek/veklog.h"

VEK_LOG_MODULE("veklog_bench");

namespace {

// A line formatted with the C library and written at once.
__attribute__((format(printf, 4, 5))) void printf_line(const char *file, const char *func,
                                                       unsigned line, const char *fmt, ...) {
    char text[1024];
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    int n = snprintf(text, sizeof text, "DEBUG %.*s:%s:%u: ", int(strcspn(base, ".")), base, func, line);
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(text + n, sizeof text - size_t(n), fmt, ap);
    va_end(ap);
    if (write(STDERR_FILENO, text, size_t(n)) < 0) abort();
}

void BM_printf_and_write(benchmark::State &state) {
    for (auto _ : state)
        printf_line(__FILE__, __func__, __LINE__,
                    "code=%X spid=%d seq=%d p_nr=%d p_endpoint=%d srcdst=%d m_source=%d m_type=%d\n", 3,
                    4711, 1150, 9, 35548, 35547, 35548, 1);
}

void BM_trace_each_line(benchmark::State &state) {
    for (auto _ : state)
        TRACE("code=%X spid=%d seq=%d p_nr=%d p_endpoint=%d srcdst=%d m_source=%d m_type=%d\n", 3,
              4711, 1150, 9, 35548, 35547, 35548, 1);
}

// Twenty lines per batch, as one request of the kernel.
void BM_trace_batched(benchmark::State &state) {
    for (auto _ : state) {
        vek::LogBatch batch;
        for (int i = 0; i < 20; ++i)
            TRACE("code=%X spid=%d seq=%d p_nr=%d p_endpoint=%d srcdst=%d m_source=%d m_type=%d\n",
                  3, 4711, 1150, 9, 35548, 35547, 35548, 1);
    }
    state.SetItemsProcessed(state.iterations() * 20);
}

void BM_format_only(benchmark::State &state) {
    char out[256];
    for (auto _ : state) {
        auto f = [&](const char *fmt, ...) {
            va_list ap;
            va_start(ap, fmt);
            benchmark::DoNotOptimize(vek_log_vformat(out, sizeof out, fmt, ap));
            va_end(ap);
        };
        f("code=%X spid=%d seq=%d p_nr=%d p_endpoint=%d srcdst=%d m_source=%d m_type=%d\n", 3, 4711,
          1150, 9, 35548, 35547, 35548, 1);
    }
}

void BM_vsnprintf_only(benchmark::State &state) {
    char out[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(snprintf(out, sizeof out,
                                          "code=%X spid=%d seq=%d p_nr=%d p_endpoint=%d srcdst=%d "
                                          "m_source=%d m_type=%d\n",
                                          3, 4711, 1150, 9, 35548, 35547, 35548, 1));
    }
}

BENCHMARK(BM_printf_and_write);
BENCHMARK(BM_trace_each_line);
BENCHMARK(BM_trace_batched);
BENCHMARK(BM_format_only);
BENCHMARK(BM_vsnprintf_only);

}  // namespace

int main(int argc, char **argv) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
