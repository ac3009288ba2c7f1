// Unmodified programs under vekrun behave as they do without it: they end
// as they would (and their parent sees how), their output and descriptors
// stay their own, and every process they make is a MINIX process of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vek_process.h"

extern char **environ;

using vektest::Child;
using vektest::rt_probe_path;
using vektest::unbind_trace;
using vektest::vekrun_child;

namespace {

// A program whose standard output is a pipe that the test reads a little of
// and then closes, as `PROGRAM | head -c N` does. Killed if still running.
class PipedChild {
public:
    explicit PipedChild(const std::vector<std::string> &argv) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        read_fd_ = fds[0];
    }
    ~PipedChild() {
        if (read_fd_ >= 0) close(read_fd_);
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Reads at least n bytes (or until the end), then closes the pipe.
    size_t read_then_close(size_t n) {
        size_t got = 0;
        char buf[4096];
        while (got < n) {
            pollfd p{read_fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t k = read(read_fd_, buf, sizeof buf);
            if (k <= 0) break;
            got += size_t(k);
        }
        close(read_fd_);
        read_fd_ = -1;
        return got;
    }
    // The raw wait status, or nullopt when the program still runs after timeout_ms.
    std::optional<int> wait(int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) return status_ = st;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
    std::optional<int> status_;
};

using UnmodifiedProgramTest = vektest::WithKernelAndPm;

// `vekrun seq 1 100000 | head -3`: the reader goes away, the writer gets
// SIGPIPE and ends. It used to spin for ever in the fatal path's stdio flush.
TEST_F(UnmodifiedProgramTest, SigpipeFromAClosedPipeEndsTheProgram) {
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        PipedChild c({vektest::bin_path("vekrun"), "/usr/bin/seq", "1", "100000"});
        ASSERT_GT(c.pid(), 0);
        c.read_then_close(1);
        auto status = c.wait(10000);
        ASSERT_TRUE(status.has_value()) << "still running after the reader left";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << "status " << *status;
        EXPECT_TRUE(kernel.proc().wait_for_err(unbind_trace(c.pid()), 3000));
    }
}

}  // namespace

namespace {

// A program that makes stdout line-buffered has each line out at once: the
// runtime never writes through the program's stdout stream (it used to, from
// its threads, so that the setting was lost in some runs).
TEST_F(UnmodifiedProgramTest, AProgramKeepsItsOwnStdoutBuffering) {
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Child c = vekrun_child({rt_probe_path(), "line"});
        EXPECT_TRUE(c.wait_for_out("a line of its own\n", 3000)) << c.out();
        EXPECT_TRUE(c.running());
    }
}

// Started with descriptors 0, 1 and 2 closed, the program's first file takes
// descriptor 0 and holds its data alone: no runtime line goes there.
TEST_F(UnmodifiedProgramTest, ClosedStdioAtStartGetsNoRuntimeLines) {
    char dir[] = "/tmp/vekstdio-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/data";
    Child c = Child::spawn({"/bin/sh", "-c", "exec \"$0\" \"$1\" data \"$2\" <&- >&- 2>&-", vektest::bin_path("vekrun"),
                            rt_probe_path(), file});
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(vektest::read_file(file), "data fd=0\n");
    unlink(file.c_str());
    rmdir(dir);
}

}  // namespace

namespace {

// Where the runtime's lines go: under vekrun notices and the trace on the
// program's stderr by default (an empty VEK_NOTICES is no choice), notices on
// its stdout when --notices=stdout or VEK_NOTICES=stdout asks, elsewhere by
// VEK_NOTICES and VEK_TRACE, vekrun -q (both off), --notices and --trace, so
// that $(vekrun prog) captures the program's output alone, and 2>&1 with -q.
TEST_F(UnmodifiedProgramTest, LinesGoWhereVekNoticesAndVekTraceSay) {
    char dir[] = "/tmp/veknotices-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/lines";
    const std::string notice = "Set VeK signal handler[1]: <OK>\n";
    const std::string trace = "DEBUG vekmnx:vek_before:";
    struct Case {
        std::vector<std::string> options, env;
        bool notice_in_out, notice_in_err, notice_in_file, trace_in_err, trace_in_file;
    } cases[] = {
        {{}, {}, false, true, false, true, false},
        {{}, {"VEK_NOTICES="}, false, true, false, true, false},
        {{"--notices=stdout"}, {}, true, false, false, true, false},
        {{}, {"VEK_NOTICES=stdout"}, true, false, false, true, false},
        {{"--notices=stdout"}, {"VEK_NOTICES=none"}, true, false, false, true, false},
        {{"-q"}, {}, false, false, false, false, false},
        {{}, {"VEK_NOTICES=none"}, false, false, false, true, false},
        {{"--notices=stderr"}, {}, false, true, false, true, false},
        {{}, {"VEK_NOTICES=stderr"}, false, true, false, true, false},
        {{"--notices=" + file}, {}, false, false, true, true, false},
        {{"--trace=none"}, {}, false, true, false, false, false},
        {{"--notices=stdout", "--trace=none"}, {}, true, false, false, false, false},
        {{}, {"VEK_TRACE=none"}, false, true, false, false, false},
        {{"--notices=none", "--trace=" + file}, {}, false, false, false, false, true},
    };
    for (const auto &k : cases) {
        std::string named;
        for (const auto &word : k.options) named += word + " ";
        SCOPED_TRACE(named + (k.env.empty() ? "" : k.env[0]));
        unlink(file.c_str());
        std::vector<std::string> args = k.options;
        args.insert(args.end(), {"/bin/echo", "hello"});
        Child c = vekrun_child(args, k.env);
        auto status = c.wait(5000);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(vektest::exit_code(*status), 0);
        std::string in_file = vektest::read_file(file);
        EXPECT_EQ(c.out().find(notice) != std::string::npos, k.notice_in_out) << c.out();
        EXPECT_EQ(c.err().find(notice) != std::string::npos, k.notice_in_err);
        EXPECT_EQ(in_file.find(notice) != std::string::npos, k.notice_in_file);
        EXPECT_EQ(c.err().find(trace) != std::string::npos, k.trace_in_err);
        EXPECT_EQ(in_file.find(trace) != std::string::npos, k.trace_in_file);
        if (!k.notice_in_out) {
            EXPECT_EQ(c.out(), "hello\n");
        }
        if (!k.notice_in_err && !k.trace_in_err) {
            EXPECT_EQ(c.err(), "");
        }
        EXPECT_TRUE(kernel.proc().wait_for_err(unbind_trace(c.pid()), 3000));
    }
    unlink(file.c_str());
    rmdir(dir);
}

// Notice and trace files are opened the safe way: never through a symlink
// (another user's link in a shared folder must not make the runtime append
// to a file it points at), created 0600, and refused when another user owns
// them. The runtime says why on standard error and falls back to the
// standard stream. Devices such as /dev/null stay allowed.
TEST_F(UnmodifiedProgramTest, NoticeFilesAreOpenedSafely) {
    char dir[] = "/tmp/veksafe-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string target = std::string(dir) + "/target", link = std::string(dir) + "/link",
                created = std::string(dir) + "/created", foreign = std::string(dir) + "/foreign";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string notice = "Set VeK signal handler[1]: <OK>\n";

    Child c = vekrun_child({"--notices=" + link, "/bin/echo", "hello"});
    ASSERT_TRUE(c.wait(5000).has_value());
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "created through the symlink";
    EXPECT_NE(c.out().find(notice), std::string::npos) << "no fallback to standard output";
    EXPECT_NE(c.err().find("VEK_NOTICES=" + link), std::string::npos) << c.err();

    Child d = vekrun_child({"--notices=" + created, "/bin/echo", "hello"});
    ASSERT_TRUE(d.wait(5000).has_value());
    struct stat st{};
    ASSERT_EQ(stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(vektest::read_file(created).find(notice), std::string::npos);

    Child e = vekrun_child({"--notices=/dev/null", "--trace=/dev/null", "/bin/echo", "hello"});
    ASSERT_TRUE(e.wait(5000).has_value());
    EXPECT_EQ(e.out(), "hello\n");
    EXPECT_EQ(e.err(), "");

    if (geteuid() == 0) {  // a file of another user (nobody) in the shared folder
        int fd = open(foreign.c_str(), O_WRONLY | O_CREAT, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        fchmod(fd, 0666);
        close(fd);
        Child f = vekrun_child({"--notices=" + foreign, "/bin/echo", "hello"});
        ASSERT_TRUE(f.wait(5000).has_value());
        EXPECT_EQ(vektest::read_file(foreign), "");
        EXPECT_NE(f.out().find(notice), std::string::npos);
        EXPECT_NE(f.err().find("VEK_NOTICES=" + foreign), std::string::npos) << f.err();
    }
    for (const auto &p : {target, link, created, foreign}) unlink(p.c_str());
    rmdir(dir);
}

}  // namespace

namespace {

// Lines a thread has gathered are written before _exit ends the process,
// also when no unbind (whose receive writes them) comes first: here no
// kernel runs, so the process is unbound.
// The runtime's start-up must not write the thread-specific data of keys
// that the program's libraries took before it ran (glib's, in perf): it used
// to set key 0 when its logging facility's key was not made yet, and perf
// then crashed at exit.
TEST(UnboundProgram, ThreadKeysOfItsLibrariesStayTheirs) {
    Child c = vekrun_child({vektest::test_bin_path("key_probe")});
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(vektest::exit_code(*status), 0) << c.err();
}

TEST(UnboundProgram, ExitWritesTheGatheredLines) {
    std::string why;
    ASSERT_TRUE(vektest::ports_free(&why)) << why;
    Child c = vekrun_child({rt_probe_path(), "batch-exit"});
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(vektest::exit_code(*status), 7);
    EXPECT_NE(c.err().find("gathered before _exit\n"), std::string::npos) << c.err();
}

}  // namespace

namespace {

// A daemon closes every descriptor above 2 and opens its own: the runtime's
// sockets survive, the program's new descriptors carry its data alone, and
// its MINIX calls and unbind still work. The container thread used to read
// the program's new descriptor 3 and throw its data away.
TEST_F(UnmodifiedProgramTest, ADaemonClosingEveryDescriptorKeepsItsDataAndBinding) {
    Child c = vekrun_child({rt_probe_path(), "daemon-fds"});
    auto status = c.wait(10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(vektest::exit_code(*status), 0);
    std::string out = c.out();
    EXPECT_NE(out.find("received=12000 "), std::string::npos) << out;
    int received = 0, pid = 0, err = -1, linux_pid = 0;
    ASSERT_EQ(sscanf(out.c_str() + out.find("received="), "received=%d pid=%d errno=%d linux=%d", &received,
                     &pid, &err, &linux_pid),
              4)
        << out;
    EXPECT_EQ(err, 0);
    EXPECT_NE(pid, linux_pid) << "getpid did not ask the process manager";
    EXPECT_TRUE(kernel.proc().wait_for_err(unbind_trace(c.pid()), 3000));
}

}  // namespace

namespace {

}  // namespace

namespace {

// A child made without the runtime's fork (syscall(SYS_fork)) is a MINIX
// process of its own: it binds under its own name before its first call,
// gets its own MINIX pid, ends by a fatal signal, and leaves the parent's
// binding alone. It used to send with the parent's endpoint and counter,
// get the parent's pid, survive "dying... bye." and leave the parent's next
// getpid failing with EBADSEQ for good.
TEST_F(UnmodifiedProgramTest, ARawChildBindsAfreshAndLeavesTheParentAlone) {
    Child c = vekrun_child({rt_probe_path(), "rawfork"});
    auto status = c.wait(10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(vektest::exit_code(*status), 0);
    std::string out = c.out();
    size_t at = out.find("child: name=MX");
    ASSERT_NE(at, std::string::npos) << out;
    int child_linux = 0, child_pid = 0, child_errno = -1;
    char name[16] = {};
    ASSERT_EQ(sscanf(out.c_str() + at, "child: name=%15s p_nr=%*d endpoint=%*d linux=%d", name, &child_linux), 2);
    ASSERT_EQ(sscanf(out.c_str() + out.find("child pid="), "child pid=%d errno=%d", &child_pid, &child_errno), 2);
    char expected[16];
    snprintf(expected, sizeof expected, "MX%05d", child_linux);
    EXPECT_STREQ(name, expected);
    EXPECT_EQ(child_errno, 0);
    int parent = 0, after = 0, err = -1, child_signal = 0;
    ASSERT_EQ(sscanf(out.c_str() + out.find("parent="), "parent=%d after=%d errno=%d child_signal=%d", &parent,
                     &after, &err, &child_signal),
              4)
        << out;
    EXPECT_NE(child_pid, parent);
    EXPECT_EQ(after, parent);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(child_signal, SIGTERM);
    EXPECT_EQ(out.find("child survived"), std::string::npos);
    EXPECT_TRUE(kernel.proc().wait_for_err(unbind_trace(child_linux), 3000));
    EXPECT_TRUE(kernel.proc().wait_for_err(unbind_trace(c.pid()), 3000));
}

}  // namespace

namespace {

// A call in flight fails when the kernel's process ends, instead of waiting
// for ever, and the program then ends normally.
TEST_F(UnmodifiedProgramTest, ACallInFlightFailsWhenTheKernelEnds) {
    Child c = vekrun_child({vektest::test_bin_path("fault_proc"), "receive", std::to_string(ANY)});
    ASSERT_TRUE(c.wait_for_out("blocking", 5000)) << c.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kernel.stop();
    ASSERT_TRUE(c.wait_for_out("returned ", 3000)) << "the call still waits";
    EXPECT_EQ(c.out().find("returned 0"), std::string::npos);
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(vektest::exit_code(*status), 0);
}

}  // namespace

namespace {

// A program that closes every descriptor above 2 with a raw system call and
// puts a file of its own where the runtime's descriptors were: the runtime
// writes none of its lines there, reads nothing from it, does not bind a
// second slot, and getpid still answers the process's own MINIX pid. It used
// to bind again onto reused numbers, write its trace as datagrams to the
// kernel and take the kernel's refusal for its bind answer.
TEST_F(UnmodifiedProgramTest, RawlyClosedRuntimeDescriptorsAreLetGo) {
    char dir[] = "/tmp/vekrawclose-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/data";
    Child c = vekrun_child({"--notices=none", rt_probe_path(), "rawclose", file});
    auto status = c.wait(10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(vektest::exit_code(*status), 0) << c.err();
    int before = 0, after = 0, again = 0, err = -1;
    std::string out = c.out();
    ASSERT_EQ(sscanf(out.c_str(), "before=%d after=%d again=%d errno=%d", &before, &after, &again, &err), 4) << out;
    EXPECT_EQ(after, before);
    EXPECT_EQ(again, before);
    EXPECT_EQ(err, 0);
    EXPECT_NE(out.find("file=5:mine\n"), std::string::npos) << out;
    EXPECT_EQ(vektest::read_file(file), "mine\n");
    std::string kernel_err = kernel.proc().err();
    std::string bind = "oper=FF01 spid=" + std::to_string(c.pid()) + " seq=";  // the control channel's bind
    size_t first = kernel_err.find(bind);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(kernel_err.find(bind, first + 1), std::string::npos) << "a second slot was bound";
    unlink(file.c_str());
    rmdir(dir);
}

}  // namespace
