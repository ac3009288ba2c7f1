// VEK_TRACE and VEK_NOTICES apply to every program on the libraries, not
// only to those under the runtime: a program on the call library alone,
// vekpm and `vek call` send their lines where they say, with the same
// parsing and the same safe opening. And a log write never holds a program
// up: one whose trace FIFO nobody reads still runs to its end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vek_process.h"

using vektest::Child;

namespace {

// A fresh folder, removed with what it holds.
struct Folder {
    std::string path;
    Folder() {
        char tmpl[] = "/tmp/veklogplaces-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Folder() { std::system(("rm -rf " + path).c_str()); }
};

// A program of each kind, run with no kernel: each writes trace lines (its
// bind's), fails to bind and ends.
struct Kind {
    const char *name;
    std::vector<std::string> argv;
    bool traces_by_default;  // `vek call` shows them only when asked
    int status;              // its exit status without a kernel
};

std::vector<Kind> kinds() {
    return {
        {"on the call library alone", {vektest::test_bin_path("trust_peer"), "bind", "MXlines"}, true, 1},
        {"under the runtime", {vektest::bin_path("vekrun"), "--notices=none", "/bin/true"}, true, 0},
        {"vekpm", {vektest::bin_path("vekpm")}, true, 1},
        {"vek call", {vektest::bin_path("vekcall"), "call", "pm", "1"}, false, 1},
    };
}

class LogPlaces : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(vektest::ports_free(&why)) << "these programs run without a kernel: " << why;
    }
};

TEST_F(LogPlaces, VekTraceSendsEveryProgramsTraceWhereItSays) {
    Folder dir;
    const std::string file = dir.path + "/trace";
    const std::string trace = "DEBUG ";
    enum Place { nowhere, err, out, in_file };
    struct Value {
        std::string setting;  // "" leaves VEK_TRACE unset
        Place place;
    } values[] = {{"", err}, {"none", nowhere}, {"stdout", out}, {file, in_file}};
    for (const Kind &kind : kinds()) {
        for (const Value &v : values) {
            SCOPED_TRACE(std::string(kind.name) + " with VEK_TRACE=" + v.setting);
            unlink(file.c_str());
            std::vector<std::string> env;
            if (!v.setting.empty()) env.push_back("VEK_TRACE=" + v.setting);
            Child c = Child::spawn(kind.argv, env);
            ASSERT_TRUE(c.wait(10000).has_value());
            Place expected = v.place == err && !kind.traces_by_default ? nowhere : v.place;
            EXPECT_EQ(c.err().find(trace) != std::string::npos, expected == err) << c.err();
            EXPECT_EQ(c.out().find(trace) != std::string::npos, expected == out) << c.out();
            EXPECT_EQ(vektest::read_file(file).find(trace) != std::string::npos, expected == in_file);
        }
    }
}

// VEK_NOTICES too, opened as safely: a notice file of another user is
// refused, and said so on standard error, by every program that chooses
// from it (the runtime's own choice is tested with the runtime; vekrun
// --notices=none overrides it here).
TEST_F(LogPlaces, VekNoticesRefusesAnotherUsersFileForEveryProgram) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
    Folder dir;
    const std::string foreign = dir.path + "/foreign";
    int fd = open(foreign.c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
    for (const Kind &kind : kinds()) {
        if (kind.argv[0] == vektest::bin_path("vekrun")) continue;
        SCOPED_TRACE(kind.name);
        Child c = Child::spawn(kind.argv, {"VEK_NOTICES=" + foreign});
        ASSERT_TRUE(c.wait(10000).has_value());
        EXPECT_NE(c.err().find("VEK_NOTICES=" + foreign), std::string::npos) << c.err();
        EXPECT_EQ(vektest::read_file(foreign), "");
    }
}

// The trace FIFO's reader has stopped reading and its pipe is full: the
// program's lines are dropped, never waited for, and it ends as it would
// without them. (The runtime used to block in write() for good.)
TEST_F(LogPlaces, AProgramWhoseTraceFifoNobodyReadsStillEnds) {
    Folder dir;
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETPIPE_SZ, 4096);
    int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string chunk(512, 'x');
    while (write(filler, chunk.data(), chunk.size()) > 0) {
    }
    close(filler);  // full; the reader stays, reading nothing
    for (const Kind &kind : kinds()) {
        SCOPED_TRACE(kind.name);
        Child c = Child::spawn(kind.argv, {"VEK_TRACE=" + fifo, "VEK_NOTICES=" + fifo});
        auto status = c.wait(10000);
        EXPECT_TRUE(status.has_value()) << "blocked writing to the full FIFO";
        if (status.has_value()) {
            EXPECT_EQ(vektest::exit_code(*status), kind.status);
        }
        c.kill_and_wait();
    }
    close(reader);
}

}  // namespace
