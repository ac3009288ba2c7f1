// A flood of refused datagrams costs one error line a second and place, not
// one each, however many sockets it comes from: the first line is written
// in full, the others are counted into "... N more like this"; other places
// keep their own lines. The summaries' clock is replaced, so no test waits.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kernel.h"
#include "kernel_addr.h"

namespace {

long fake_second = 100;
long fake_seconds() { return fake_second; }

// Standard error into a fresh file while it lives.
class StderrFile {
public:
    StderrFile()
    {
        char path[] = "/tmp/refusal_lines_XXXXXX";
        file_ = mkstemp(path);
        unlink(path);
        saved_ = dup(STDERR_FILENO);
        dup2(file_, STDERR_FILENO);
    }
    ~StderrFile()
    {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(file_);
    }
    std::string text() const
    {
        std::string s;
        char buf[4096];
        ssize_t n;
        for (off_t off = 0; (n = pread(file_, buf, sizeof buf, off)) > 0; off += n)
            s.append(buf, size_t(n));
        return s;
    }

private:
    int file_, saved_;
};

int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// A request from addr that check_registered refuses (no record given).
void refuse_from(const sockaddr_in &addr)
{
    ipc_t req{};
    req.addr = addr;
    EXPECT_EQ(EBADSRCDST, check_registered(nullptr, &req));
}

// A request from addr whose caller names itself (check_sameproc refuses it).
void refuse_self_from(const sockaddr_in &addr)
{
    ipc_t req{};
    req.addr = addr;
    req.vekmsg.srcdst = req.vekmsg.mnxmsg.m_source = 8;
    EXPECT_EQ(EBADSRCDST, check_sameproc(nullptr, &req));
}

TEST(RefusalLines, RepeatsAtOnePlaceAreSummarisedOncePerSecondWhateverTheSource)
{
    refusal_seconds = fake_seconds;
    const sockaddr_in flooder = loopback_addr(43000);
    StderrFile err;
    for (int i = 0; i < 1000; i++)
        refuse_from(loopback_addr(static_cast<uint16_t>(44000 + i)));  // a socket each
    refuse_self_from(flooder);
    EXPECT_EQ(1, count(err.text(), "process unregistered rcode=-103")) << err.text();
    EXPECT_EQ(1, count(err.text(), "source=destination: rcode")) << "another place has its own line";

    fake_second++;
    flush_refusals();
    EXPECT_EQ(1, count(err.text(), "... 999 more like this\n")) << err.text();
    EXPECT_EQ(1, count(err.text(), "more like this")) << "the other place had no repeats";
    EXPECT_NE(std::string::npos, err.text().find("ERROR vekproc:check_registered:"));

    refuse_from(flooder);
    EXPECT_EQ(2, count(err.text(), "process unregistered rcode=-103")) << "a new second, a new line";
    fake_second++;
    flush_refusals();
    EXPECT_EQ(1, count(err.text(), "more like this")) << "nothing was counted in that second";
}

}  // namespace
