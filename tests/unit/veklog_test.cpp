// The logging facility: the formatter gives exactly printf's bytes, every
// line keeps its prefix and stays whole, and a thread's batch writes its
// lines in order at each point where they must be out (batch end, notice,
// error, fork, thread end, a blocking receive).
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vek/vekipc.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("veklog_test");

namespace {

// What the facility's formatter and the C library make of one format.
struct Both {
    std::string ours, libc;
    size_t ours_len;
};

__attribute__((format(printf, 2, 3))) Both format_both(size_t size, const char *fmt, ...) {
    char a[512], b[512];
    va_list ap, cp;
    va_start(ap, fmt);
    va_copy(cp, ap);
    size_t n = vek_log_vformat(a, size, fmt, ap);
    vsnprintf(b, size, fmt, cp);
    va_end(cp);
    va_end(ap);
    return {a, b, n};
}

#define EXPECT_LIKE_PRINTF(...)                                                  \
    do {                                                                         \
        Both r = format_both(512, __VA_ARGS__);                                  \
        EXPECT_EQ(r.ours, r.libc) << "format " << #__VA_ARGS__;                  \
        EXPECT_EQ(r.ours_len, r.libc.size()) << "format " << #__VA_ARGS__;      \
    } while (0)

// Some cases below mix flags that printf ignores on purpose (the formatter
// must ignore them the same way), which -Wformat points out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"

TEST(VeklogFormat, IntegersMatchPrintf) {
    EXPECT_LIKE_PRINTF("code=%X spid=%d seq=%ld srcdst=%d\n", 0x82, 4711, 123456789L, 31438);
    EXPECT_LIKE_PRINTF("%d %d %d %d", 0, -1, INT_MIN, INT_MAX);
    EXPECT_LIKE_PRINTF("%X %x %u %o", -103, 0xdeadbeefu, UINT_MAX, 8u);
    EXPECT_LIKE_PRINTF("%ld %lu %lX %lld %llu", LONG_MIN, ULONG_MAX, -2L, LLONG_MIN, ULLONG_MAX);
    EXPECT_LIKE_PRINTF("%zu %zd %jd %td", size_t(77), ssize_t(-5), intmax_t(-9), ptrdiff_t(3));
    EXPECT_LIKE_PRINTF("%hd %hu %hhd %hhu %hhX", 70000, 70000, 200, 300, 255);
    EXPECT_LIKE_PRINTF("[%05d] [%05ld] [%04d] [%05d]", 42, 7L, -3, -42);
    EXPECT_LIKE_PRINTF("[%8d] [%-8d] [%-08d] [%+d] [% d] [%+ d] [% 5d]", 5, 5, 5, 5, 5, 5, -5);
    EXPECT_LIKE_PRINTF("[%.3d] [%8.3d] [%08.3d] [%-8.3d] [%.0d] [%+.0d] [%5.0d]", 7, -7, 7, 7, 0, 0, 0);
    EXPECT_LIKE_PRINTF("[%#x] [%#X] [%#x] [%#010x] [%#o] [%#o] [%#.0o] [%#5o]", 255, 255, 0, 255, 8, 0,
                       0, 1);
    EXPECT_LIKE_PRINTF("[%*d] [%-*d] [%*d] [%.*d] [%.*d]", 6, 1, 6, 2, -6, 3, 4, 4, -1, 5);
    EXPECT_LIKE_PRINTF("100%% done %d%%", 3);
}

TEST(VeklogFormat, TextAndCharactersMatchPrintf) {
    const char name[8] = {'b', 's', 'r', 'v', 'n', 'a', 'm', 'e'};  // 8 bytes, no zero
    EXPECT_LIKE_PRINTF("p_name=%.8s|", name);
    EXPECT_LIKE_PRINTF("[%s] [%10s] [%-10s] [%.2s] [%5.1s] [%-5.3s]", "pm", "pm", "pm", "abc", "xyz", "xyz");
    EXPECT_LIKE_PRINTF("[%.*s] [%*s]", 3, "abcdef", -4, "a");
    EXPECT_LIKE_PRINTF("[%c] [%3c] [%-3c]", 'a', 'b', 'c');
    EXPECT_LIKE_PRINTF("no conversion at all\n");
    EXPECT_LIKE_PRINTF("%s", "");
}

TEST(VeklogFormat, LeftToPrintfStillMatches) {
    const char *null_text = nullptr;
    int x = 0;
    EXPECT_LIKE_PRINTF("%f %5.2f %e %g", 1.5, 2.25, 3e10, 0.1);
    EXPECT_LIKE_PRINTF("%p %s %05s", static_cast<void *>(&x), null_text, "z");
    EXPECT_LIKE_PRINTF("[%lc] [%#c] [%Lf]", L'w', 'q', 1.0L);
}

#pragma GCC diagnostic pop

TEST(VeklogFormat, CutsAtTheBufferLikeVsnprintf) {
    for (size_t size : {1, 2, 5, 9, 17}) {
        Both r = format_both(size, "code=%X seq=%d name=%s", 0xFF81, -34, "vekkernel");
        EXPECT_EQ(r.ours, r.libc) << "size " << size;
        EXPECT_EQ(r.ours_len, size - 1);
    }
    char one[1] = {'x'};
    va_list none{};
    EXPECT_EQ(vek_log_vformat(one, 0, "abc", none), 0u);
    EXPECT_EQ(one[0], 'x');  // size 0: nothing written
}

// Points standard error (or output) at a fresh file while it lives.
class Capture {
public:
    explicit Capture(int fd) : fd_(fd) {
        char path[] = "/tmp/veklog_test_XXXXXX";
        file_ = mkstemp(path);
        unlink(path);
        if (fd_ == STDOUT_FILENO) fflush(stdout);
        saved_ = dup(fd_);
        dup2(file_, fd_);
    }
    ~Capture() {
        if (fd_ == STDOUT_FILENO) fflush(stdout);
        dup2(saved_, fd_);
        close(saved_);
        close(file_);
    }
    std::string text() const {
        std::string s;
        char buf[8192];
        ssize_t n;
        for (off_t off = 0; (n = pread(file_, buf, sizeof buf, off)) > 0; off += n) s.append(buf, size_t(n));
        return s;
    }
    // Polls until the file holds needle; false after 5 s.
    bool wait_for(const std::string &needle) const {
        for (int i = 0; i < 500; ++i) {
            if (text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    int fd_, file_, saved_;
};

std::string prefix(const char *tag, const char *func, int line) {
    return std::string(tag) + "veklog_test:" + func + ":" + std::to_string(line) + ": ";
}

TEST(VeklogLines, EachKindHasItsPrefixAndStream) {
    Capture err(STDERR_FILENO);
    int trace_line, error_line, notice_line;
    {
        Capture out(STDOUT_FILENO);
        trace_line = __LINE__ + 1;
        TRACE("code=%X spid=%d\n", 0x81, 12);
        error_line = __LINE__ + 1;
        ERROR_LINE("svr_send rcode=%d", -1);
        notice_line = __LINE__ + 1;
        NOTICE("\n\nWaiting Request message...\n");
        EXPECT_EQ(out.text(), prefix("", "TestBody", notice_line) + "\n\nWaiting Request message...\n");
    }
    EXPECT_EQ(err.text(), prefix("DEBUG ", "TestBody", trace_line) + "code=81 spid=12\n" +
                              prefix("ERROR ", "TestBody", error_line) + "svr_send rcode=-1\n");
}

// Lines set elsewhere go there, and a reader that went away ends nothing:
// the write's SIGPIPE is taken back (the default action would end the test)
// and nothing more is written to that pipe.
TEST(VeklogLines, ASinkWhoseReaderLeftRaisesNoSigpipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int file = fileno(tmpfile());
    vek_log_set_fds(fds[1], file);
    NOTICE("to the pipe\n");
    char buf[64] = {};
    EXPECT_GT(read(fds[0], buf, sizeof buf - 1), 0);
    EXPECT_NE(std::string(buf).find("to the pipe"), std::string::npos);
    close(fds[0]);
    NOTICE("the reader has gone\n");
    NOTICE("and stays gone\n");
    TRACE("to the file\n");
    vek_log_set_fds(STDOUT_FILENO, STDERR_FILENO);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    char text[128] = {};
    EXPECT_GT(pread(file, text, sizeof text - 1, 0), 0);
    EXPECT_NE(std::string(text).find("to the file"), std::string::npos);
    close(fds[1]);
}

// A helper that logs for a described function carries that function's name
// and its caller's line; a text without its newline still ends the line, so
// the next line never runs into it.
TEST(VeklogLines, AHelperLogsUnderTheNameItIsGivenAndEveryLineEnds) {
    Capture err(STDERR_FILENO);
    ERROR_AT("do_bind", 42, "svr_send rcode=%d", -1);
    TRACE_AT("do_bind", 43, "next");
    EXPECT_EQ(err.text(), prefix("ERROR ", "do_bind", 42) + "svr_send rcode=-1\n" +
                              prefix("DEBUG ", "do_bind", 43) + "next\n");
}

TEST(VeklogLines, AWholeDataBlockStaysOneLine) {
    Capture err(STDERR_FILENO);
    std::string block(4096, 'd');
    TRACE("DATA: bytes=%d data:%s\n", 4096, block.c_str());
    std::string text = err.text();
    ASSERT_GT(text.size(), block.size());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find(block + "\n"), std::string::npos);
}

TEST(VeklogBatch, LinesWaitForTheEndOfTheBatchAndKeepTheirOrder) {
    Capture err(STDERR_FILENO);
    TRACE("before\n");
    vek_log_batch_begin();
    TRACE("one\n");
    vek_log_batch_begin();  // nested: only the outermost end writes
    TRACE("two\n");
    vek_log_batch_end();
    EXPECT_EQ(err.text().find("one"), std::string::npos);
    TRACE("three\n");
    vek_log_batch_end();
    std::string text = err.text();
    size_t a = text.find("before"), b = text.find("one"), c = text.find("two"), d = text.find("three");
    ASSERT_NE(d, std::string::npos);
    EXPECT_TRUE(a < b && b < c && c < d) << text;
    vek_log_batch_end();  // unmatched: harmless
    TRACE("after\n");
    EXPECT_NE(err.text().find("after"), std::string::npos);
}

// A batching thread copies the prefix of a site it wrote before: every line
// must still carry its own site's, whatever shares a slot of that table.
TEST(VeklogBatch, EveryLineKeepsItsOwnPrefixWhenSitesRepeat) {
    Capture err(STDERR_FILENO), out(STDOUT_FILENO);
    vek_log_set_fds(STDOUT_FILENO, STDERR_FILENO);  // two files now
    static const char *const funcs[] = {"do_bind", "do_unbind", "ipcsvr_thread"};
    std::string expected_err, expected_out;
    vek_log_batch_begin();
    for (int round = 0; round < 3; ++round) {
        for (unsigned line = 1; line <= 100; ++line) {  // more sites than the table has slots
            const char *func = funcs[line % 3];
            TRACE_AT(func, line, "t\n");
            expected_err += prefix("DEBUG ", func, int(line)) + "t\n";
            if (line % 10 == 0) {  // the same site as another kind of line
                NOTICE_AT(func, line, "n\n");
                expected_out += prefix("", func, int(line)) + "n\n";
            }
        }
    }
    vek_log_batch_end();
    ERROR_AT("do_bind", 7, "e\n");  // outside the batch too
    expected_err += prefix("ERROR ", "do_bind", 7) + "e\n";
    EXPECT_EQ(err.text(), expected_err);
    EXPECT_EQ(out.text(), expected_out);
}

// Lines of many shapes, each from its own site (i varies the arguments):
// plain conversions at their extremes, %%, texts that end the line or are
// null, formats too long or too rich to be learned, widths, and lines cut
// at the limit in every place.
#define LONG_TEXT "a format whose constant text is longer than what a site keeps of it: "
void log_every_shape(int i) {
    const char *volatile null_text = nullptr;  // opaque to the compiler's format check
    std::string block(4500 + size_t(i) * 3, 'd');
    TRACE_AT("shapes", 1, "code=%X spid=%d seq=%ld p_nr=%i srcdst=%u x=%x lx=%lx LX=%lX lu=%lu li=%li\n",
             0xFF81u + unsigned(i), INT_MIN + i, LONG_MIN, i, UINT_MAX, unsigned(i), ULONG_MAX,
             0x1abcUL, ULONG_MAX - unsigned(i), LONG_MAX);
    TRACE_AT("shapes", 2, "%d %u %x %X %ld|", 0, 0u, 0u, 0u, 0L);
    TRACE_AT("shapes", 3, "100%% done %d%%", i);
    TRACE_AT("shapes", 4, "[%s] [%s] [%s]", "pm", "", null_text);
    TRACE_AT("shapes", 5, "the argument ends the line: %s", "x\n");
    TRACE_AT("shapes", 6, "%s n=%d m=%X u=%lu end\n", block.c_str(), -i * 12345, 0xABCDEFu, ULONG_MAX);
    TRACE_AT("shapes", 7, "%d %d %d %d %d %d %d %d %d %d %d %d %d %d\n", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
             11, 12, 13, i);
    TRACE_AT("shapes", 8, "[%5d] [%.3s] [%-4u] [%c]\n", i, "abcdef", 7u, 'q');
    TRACE_AT("shapes", 9, LONG_TEXT LONG_TEXT LONG_TEXT LONG_TEXT "%d\n", i);
    ERROR_AT("shapes", 10, "rcode=%d", -i);
    NOTICE_AT("shapes", 11, "notice %d ", i);
}

// A batching thread puts a line from a site it learned together from its
// parts: the bytes are those of the line formatted whole, by a thread that
// never batched, each time the site logs again.
// The lines a thread logs, both streams into one file in the order they came.
template <typename Logging>
std::string lines_of_a_thread(Logging logging) {
    Capture file(STDERR_FILENO);
    int both = dup(STDERR_FILENO);
    vek_log_set_fds(both, both);
    std::thread(logging).join();
    vek_log_set_fds(STDOUT_FILENO, STDERR_FILENO);
    close(both);
    return file.text();
}

TEST(VeklogBatch, ALearnedSiteWritesTheSameBytesAsTheWholeFormat) {
    std::string whole = lines_of_a_thread([] {
        for (int i = 0; i < 40; ++i) log_every_shape(i);
    });
    std::string learned = lines_of_a_thread([] {
        for (int i = 0; i < 40; ++i) {
            vek::LogBatch batch;
            log_every_shape(i);
        }
    });
    EXPECT_GT(whole.size(), 40u * 4500u);
    auto first_difference = std::mismatch(whole.begin(), whole.end(), learned.begin(), learned.end());
    size_t at = size_t(first_difference.first - whole.begin());
    EXPECT_EQ(learned.size(), whole.size());
    EXPECT_EQ(learned.substr(at, 160), whole.substr(at, 160)) << "from byte " << at;
}

TEST(VeklogBatch, ErrorsAndFlushWriteAtOnce) {
    Capture err(STDERR_FILENO);
    vek::LogBatch batch;
    TRACE("gathered\n");
    ERROR_LINE("bad thing rcode=%d\n", -2);
    EXPECT_NE(err.text().find("gathered\n"), std::string::npos);
    EXPECT_NE(err.text().find("bad thing rcode=-2\n"), std::string::npos);

    TRACE("flushed by hand\n");
    vek_log_flush();
    EXPECT_NE(err.text().find("flushed by hand"), std::string::npos);
}

// A notice in a batch is gathered like the trace lines; each stream keeps
// its own order.
TEST(VeklogBatch, NoticesAreGatheredInTheirStreamsOrder) {
    Capture err(STDERR_FILENO), out(STDOUT_FILENO);
    vek_log_set_fds(STDOUT_FILENO, STDERR_FILENO);  // two files now
    {
        vek::LogBatch batch;
        TRACE("trace one\n");
        NOTICE("notice one\n");
        TRACE("trace two\n");
        NOTICE("notice two ");
        vek_log_text("<OK>\n");
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(out.text(), "");
    }
    std::string e = err.text(), o = out.text();
    EXPECT_LT(e.find("trace one"), e.find("trace two"));
    EXPECT_EQ(e.find("notice"), std::string::npos);
    EXPECT_LT(o.find("notice one"), o.find("notice two <OK>\n"));
    EXPECT_EQ(o.find("trace"), std::string::npos);
}

// Streams set to one open file take one write with the lines in the order
// they came; set apart again, each goes to its own.
TEST(VeklogBatch, OneFileForBothStreamsKeepsTheOrderOfTheLines) {
    Capture file(STDERR_FILENO);
    int both = dup(STDERR_FILENO);
    vek_log_set_fds(both, both);
    {
        vek::LogBatch batch;
        TRACE("first\n");
        NOTICE("second\n");
        TRACE("third\n");
    }
    std::string t = file.text();
    size_t a = t.find("first"), b = t.find("second"), c = t.find("third");
    ASSERT_NE(c, std::string::npos) << t;
    EXPECT_TRUE(a < b && b < c) << t;
    close(both);
    Capture out(STDOUT_FILENO);
    vek_log_set_fds(STDOUT_FILENO, STDERR_FILENO);
    {
        vek::LogBatch batch;
        NOTICE("apart\n");
    }
    EXPECT_NE(out.text().find("apart"), std::string::npos);
    EXPECT_EQ(file.text().find("apart"), std::string::npos);
}

TEST(VeklogBatch, AFullBufferIsWrittenAndNoLineIsCut) {
    Capture err(STDERR_FILENO);
    std::string expected;
    {
        vek::LogBatch batch;
        for (int i = 0; i < 2000; ++i) {  // far more than one buffer
            int line = __LINE__ + 1;
            TRACE("line %03d of the batch\n", i);
            char text[32];
            snprintf(text, sizeof text, "line %03d of the batch\n", i);
            expected += prefix("DEBUG ", "TestBody", line) + text;
        }
        EXPECT_FALSE(err.text().empty());
        EXPECT_LT(err.text().size(), expected.size());
    }
    EXPECT_EQ(err.text(), expected);
}

TEST(VeklogBatch, ForkDoesNotWriteALineTwice) {
    Capture err(STDERR_FILENO);
    vek_log_batch_begin();
    TRACE("gathered before fork\n");
    pid_t pid = fork();
    if (pid == 0) {
        TRACE("child\n");
        vek_log_batch_end();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    vek_log_batch_end();
    std::string text = err.text();
    size_t first = text.find("gathered before fork");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("gathered before fork", first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("child\n"), std::string::npos);
}

TEST(VeklogBatch, AThreadThatEndsInABatchStillWritesItsLines) {
    Capture err(STDERR_FILENO);
    std::thread t([] {
        vek_log_batch_begin();
        TRACE("from a thread that never ends its batch\n");
    });
    t.join();
    EXPECT_NE(err.text().find("never ends its batch"), std::string::npos);
}

// A socket bound to 127.0.0.1 on a port of the host's choosing.
int bound_socket(sockaddr_in *addr) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    *addr = {};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    bind(fd, reinterpret_cast<sockaddr *>(addr), len);
    getsockname(fd, reinterpret_cast<sockaddr *>(addr), &len);
    return fd;
}

TEST(VeklogBatch, ABlockingReceiveWritesTheLinesFirst) {
    Capture err(STDERR_FILENO);
    sockaddr_in mine, peer;
    ipc_t ipc{};
    ipc.socket = bound_socket(&mine);
    int peer_fd = bound_socket(&peer);
    ipc.addr = peer;  // the "kernel" of this channel
    ipc.addrlen = sizeof peer;
    std::thread receiver([&] {
        vek::LogBatch batch;
        TRACE("waiting on the peer\n");
        char buf[8];
        EXPECT_EQ(data_rcv(&ipc, buf, sizeof buf), 0);
    });
    // The receiver is blocked in its batch, yet its line is out.
    EXPECT_TRUE(err.wait_for("waiting on the peer\n"));
    sendto(peer_fd, "wake", 4, 0, reinterpret_cast<sockaddr *>(&mine), sizeof mine);
    receiver.join();
    EXPECT_NE(err.text().find("DATA: bytes=4 data:wake\n"), std::string::npos);
    close(peer_fd);
    close(ipc.socket);
}

}  // namespace
