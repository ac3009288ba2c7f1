// Where VEK_NOTICES and VEK_TRACE may send a program's lines, and that a log
// write never holds the program up. A file is opened the safe way: never
// through a symbolic link to a file, created 0600, refused when another user
// owns it; a pipe only when it is the user's own (another user's FIFO in a
// shared folder would take the lines, and could stop reading to hold the
// program up); character devices of anyone. A pipe is written without
// blocking: a full one drops lines and says how many once it has room.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "vek/veklog.h"

VEK_LOG_MODULE("test");

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

// A fresh folder, removed with what it holds.
struct Folder {
    std::string path;
    Folder() {
        char tmpl[] = "/tmp/veklogfiles-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Folder() { std::system(("rm -rf " + path).c_str()); }
    std::string operator/(const char *name) const { return path + "/" + name; }
};

// The trace descriptor the library chooses for VEK_TRACE=where; a refusal
// falls back to err (a /dev/null of the test's own, so that the refusal
// lines stay out of its output).
struct Choice {
    int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int trace = -1;
    explicit Choice(const std::string &where) {
        setenv("VEK_TRACE", where.c_str(), 1);
        vek_log_from_environment(STDOUT_FILENO, err, 0, nullptr, &trace);
        unsetenv("VEK_TRACE");
    }
    ~Choice() {
        vek_log_set_fds(STDOUT_FILENO, STDERR_FILENO);
        if (trace >= 0 && trace != err) close(trace);
        close(err);
    }
    bool refused() const { return trace == err; }
    // True when the chosen descriptor is the file at path (links followed).
    bool is(const std::string &path) const {
        struct stat a, b;
        return !refused() && fstat(trace, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
               a.st_dev == b.st_dev;
    }
};

int open_reader(const std::string &fifo) { return open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

TEST(LogFiles, KindsAndOwnersDecideWhatIsAccepted) {
    Folder dir;
    const bool root = geteuid() == 0;
    struct Case {
        const char *name;
        std::function<std::string()> make;  // returns the path to name
        bool accepted;
        bool needs_root;
    } cases[] = {
        {"a new file", [&] { return dir / "new"; }, true, false},
        {"a file of the user's own", [&] { close(open((dir / "own").c_str(), O_CREAT | O_WRONLY, 0600)); return dir / "own"; }, true, false},
        {"another user's file", [&] {
             int fd = open((dir / "foreign").c_str(), O_CREAT | O_WRONLY, 0666);
             fchown(fd, kOtherUser, kOtherUser);
             fchmod(fd, 0666);
             close(fd);
             return dir / "foreign";
         }, false, true},
        {"a FIFO of the user's own", [&] { mkfifo((dir / "fifo").c_str(), 0600); return dir / "fifo"; }, true, false},
        {"another user's FIFO", [&] {
             mkfifo((dir / "ofifo").c_str(), 0666);
             chown((dir / "ofifo").c_str(), kOtherUser, kOtherUser);
             return dir / "ofifo";
         }, false, true},
        {"a symbolic link to a file", [&] {
             symlink((dir / "target").c_str(), (dir / "link").c_str());
             return dir / "link";
         }, false, false},
        {"a symbolic link to a device", [&] { symlink("/dev/null", (dir / "null").c_str()); return dir / "null"; }, true, false},
        {"a device", [&] { return std::string("/dev/null"); }, true, false},
        {"a folder", [&] { return dir.path; }, false, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.needs_root && !root) continue;  // only root can make another user's file
        std::string path = k.make();
        int reader = open_reader(path);  // a FIFO opens for writing only while read
        {
            Choice c(path);
            EXPECT_EQ(!c.refused(), k.accepted);
            if (k.accepted) {
                EXPECT_TRUE(c.is(path));
            }
        }
        if (reader >= 0) close(reader);
    }
    struct stat st;
    ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access((dir / "target").c_str(), F_OK), 0) << "created through the link";
}

// A FIFO nobody opened for reading is refused at once; it never blocks.
TEST(LogFiles, AFifoNobodyReadsIsRefused) {
    Folder dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    Choice c(dir / "fifo");
    EXPECT_TRUE(c.refused());
}

// Everything readable now on fd (non-blocking).
std::string drain(int fd) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
    return all;
}

size_t count_lines(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// A trace FIFO whose reader stops reading: the program's writes return at
// once, the lines that found the pipe full are dropped, and once it has
// room the next write first says how many: as many as did not arrive.
// Lines written at once and lines gathered in a batch alike.
TEST(LogFiles, AFullPipeDropsLinesAndSaysHowMany) {
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "one write a line");
        Folder dir;
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
        int reader = open_reader(dir / "fifo");
        ASSERT_GE(reader, 0);
        fcntl(reader, F_SETPIPE_SZ, 4096);
        {
            Choice c(dir / "fifo");
            ASSERT_FALSE(c.refused());
            constexpr int kLines = 300;  // some 30 kB: far more than the pipe holds
            if (batched) vek_log_batch_begin();
            for (int i = 0; i < kLines; ++i) TRACE("line %d of a trace that nobody reads for now\n", i);
            if (batched) vek_log_batch_end();
            std::string before = drain(reader);
            ASSERT_GT(count_lines(before), 0u);
            ASSERT_LT(count_lines(before), size_t(kLines));
            TRACE("the line after\n");
            std::string after = drain(reader);
            std::string note = " " + std::to_string(kLines - count_lines(before)) + " lines dropped";
            EXPECT_NE(after.find(note), std::string::npos) << after;
            EXPECT_LT(after.find(note), after.find("the line after")) << after;
            EXPECT_EQ(count_lines(after), 2u) << after;
        }
        close(reader);
    }
}

}  // namespace
