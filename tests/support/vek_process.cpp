/*
 * Starts programs as child processes whose standard output and error go to files in a private
 * directory under /tmp, and builds the kernel, process manager and raw socket helpers on that.
 * spawn() forks and returns at once; callers then poll the files for a start-up message, because
 * there is no pipe to block on. The pid and the reaped flag are shared by the methods that signal
 * or wait: once the child has been reaped, its pid may belong to another process and must not be
 * used. Captured output lives as long as the Child that owns the directory, so read it before that
 * object goes away.
 */
#include "vek_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char **environ;

namespace vektest {

std::string bin_path(const std::string &name) { return std::string(VEK_BIN_DIR) + "/" + name; }
std::string lib_path(const std::string &name) { return std::string(VEK_LIB_DIR) + "/" + name; }
std::string test_bin_path(const std::string &name) {
    return std::string(VEK_TEST_BIN_DIR) + "/" + name;
}

std::string rt_probe_path() { return test_bin_path("rt_probe"); }

Child vekrun_child(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    std::vector<std::string> argv = {bin_path("vekrun")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child::spawn(argv, env);
}

Child vekrun_with_notices(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    std::vector<std::string> with_notices = {"--notices=stdout"};
    with_notices.insert(with_notices.end(), args.begin(), args.end());
    return vekrun_child(with_notices, env);
}

// The trailing space ends the number: a search for pid 12 must not match "spid=123 ".
std::string unbind_trace(pid_t pid) { return "oper=FF02 spid=" + std::to_string(pid) + " "; }

// A file that cannot be opened reads as an empty string, so a missing file looks the same as an
// empty one.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// exit(3) gives 3; a child killed by a signal gives -1, which no normal exit can produce.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

namespace {

using Clock = std::chrono::steady_clock;

// Drops inherited entries whose whole name occurs in extra, then appends extra: with A=1 inherited
// and A=2 given, the child sees just A=2.
std::vector<std::string> merged_env(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &x : extra) replaced |= x.substr(0, x.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers refer into v, so v must outlive the result and stay unchanged. The closing null is
// the end mark execve needs.
std::vector<char *> c_strings(std::vector<std::string> &v) {
    std::vector<char *> out;
    for (auto &s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The condition is tested before the deadline, so it gets one test even with a timeout of 0, and
// one more after the last sleep.
bool poll_for(const std::function<bool()> &done, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// The source gives up the pid, or its destructor would kill the child that now belongs to this
// object.
Child::Child(Child &&o) noexcept : pid_(o.pid_), reaped_(o.reaped_), dir_(std::move(o.dir_)) {
    o.pid_ = -1;
    o.reaped_ = true;
}

// Ends the child held so far and deletes its files first. In an assignment from spawn() the new
// child is already running when the old one is killed.
Child &Child::operator=(Child &&o) noexcept {
    if (this != &o) {
        kill_and_wait();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        pid_ = o.pid_;
        reaped_ = o.reaped_;
        dir_ = std::move(o.dir_);
        o.pid_ = -1;
        o.reaped_ = true;
    }
    return *this;
}

Child::~Child() {
    kill_and_wait();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// argv[0] must be a path, as execve searches no PATH. A failed exec still returns a Child: it ends
// with code 127 and the reason is in err().
Child Child::spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env) {
    char tmpl[] = "/tmp/vektest-XXXXXX";
    Child c;
    c.dir_ = mkdtemp(tmpl);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = merged_env(extra_env);
    std::string out = c.dir_ + "/out", err = c.dir_ + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int nul = open("/dev/null", O_RDONLY);
        // With /dev/null as input, a child that reads gets end of file instead of waiting on the
        // test's terminal.
        dup2(nul, 0);
        dup2(o, 1);
        dup2(e, 2);
        auto cargs = c_strings(args);
        auto cenv = c_strings(env);
        execve(cargs[0], cargs.data(), cenv.data());
        dprintf(2, "exec %s failed: %s\n", cargs[0], strerror(errno));
        // _exit skips the exit handlers and the stdio buffers copied from the test process, which
        // exit() would run and flush a second time.
        _exit(127);
    }
    c.pid_ = pid;
    // A failed fork leaves -1 here; marking it reaped keeps later calls from signalling or waiting
    // for that pid.
    c.reaped_ = pid <= 0;
    return c;
}

// Finding the child ended also reaps it and discards the status, so a later wait() returns
// nullopt.
bool Child::running() {
    if (reaped_) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

// The status is handed out once: a second call, like one on an empty Child, returns nullopt
// without waiting.
std::optional<int> Child::wait(int timeout_ms) {
    if (reaped_ || pid_ <= 0) return std::nullopt;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status;
        }
        if (r < 0 || Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Child::signal(int sig) const {
    if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

void Child::kill_and_wait() {
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    reaped_ = true;
}

std::string Child::out() const { return dir_.empty() ? "" : read_file(dir_ + "/out"); }
std::string Child::err() const { return dir_.empty() ? "" : read_file(dir_ + "/err"); }

// Rereads the whole file on each poll, so text printed before the call counts too.
bool Child::wait_for_out(const std::string &needle, int timeout_ms) const {
    return poll_for([&] { return out().find(needle) != std::string::npos; }, timeout_ms);
}

bool Child::wait_for_err(const std::string &needle, int timeout_ms) const {
    return poll_for([&] { return err().find(needle) != std::string::npos; }, timeout_ms);
}

bool ports_free(std::string *why) {
    for (int port : {VEK_CTRL_PORT, VEK_IPC_PORT}) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = inet_addr(VEK_HOST);
        int rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        // Saved before close(), which may overwrite errno.
        int err = errno;
        close(fd);
        if (rc != 0) {
            if (why)
                *why = std::string("cannot bind ") + VEK_HOST + ":" + std::to_string(port) + ": " +
                       strerror(err) + " (another vekkernel running? stop it first)";
            return false;
        }
    }
    return true;
}

::testing::AssertionResult Kernel::start() {
    // Probing the ports first turns a kernel left running into a clear message instead of a
    // start-up timeout.
    std::string why;
    if (!ports_free(&why)) return ::testing::AssertionFailure() << why;
    proc_ = Child::spawn({bin_path("vekkernel")});
    if (!proc_.wait_for_out("VEKKERNEL IPC server initialized", 5000))
        return ::testing::AssertionFailure()
               << "vekkernel did not start; stderr:\n" << proc_.err().substr(0, 4000);
    // The system and clock tasks bind right after start-up.
    if (!proc_.wait_for_err("p_name=clock", 3000))
        return ::testing::AssertionFailure() << "the kernel's clock task did not bind";
    return ::testing::AssertionSuccess();
}

void Kernel::stop() {
    if (!proc_.running()) return;
    std::string err = proc_.err();
    for (const char *marker : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                               "runtime error:", "ERROR: LeakSanitizer"}) {
        // The failure quotes the log from the marker on. ADD_FAILURE does not return, so the
        // kernel is still killed below.
        size_t at = err.find(marker);
        if (at != std::string::npos)
            ADD_FAILURE() << "vekkernel reported: " << err.substr(at, 3000);
    }
    proc_.kill_and_wait();
}

::testing::AssertionResult Pm::start() {
    proc_ = Child::spawn({bin_path("vekpm")});
    // Bound: requests to it wait in the kernel until its first receive.
    if (!proc_.wait_for_out("vekpm bound as pm", 3000))
        return ::testing::AssertionFailure() << "vekpm did not start; stderr:\n"
                                             << proc_.err().substr(0, 4000);
    return ::testing::AssertionSuccess();
}

RawClient::RawClient() { fd_ = socket(AF_INET, SOCK_DGRAM, 0); }
RawClient::~RawClient() {
    if (fd_ >= 0) close(fd_);
}

void RawClient::send_to(int port, const void *data, size_t len) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = inet_addr(VEK_HOST);
    sendto(fd_, data, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// An empty datagram gives an empty string, distinct from the nullopt of a timeout. The buffer
// exceeds the largest UDP payload, so nothing is cut.
std::optional<std::string> RawClient::recv_raw(int timeout_ms, sockaddr_in *from) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char buf[65536];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
    if (n < 0) return std::nullopt;
    if (from) *from = src;
    return std::string(buf, size_t(n));
}

std::optional<vek_msg_t> RawClient::recv(int timeout_ms) const {
    auto raw = recv_raw(timeout_ms);
    if (!raw) return std::nullopt;
    vek_msg_t m{};
    // A short datagram leaves the rest of the message zero; the excess of a long one is ignored.
    memcpy(&m, raw->data(), std::min(raw->size(), sizeof m));
    return m;
}

vek_msg_t make_bind(pid_t spid, const char *name, uint32_t seq) {
    vek_msg_t m{};
    m.code = BIND;
    m.spid = spid;
    m.seq = seq;
    // A name that fills the field has no terminating zero; a shorter one is padded with zeros.
    strncpy(m.mnxmsg.m_u.m_m3.m3ca1, name, VEK_NAME_LEN);
    return m;
}

}  // namespace vektest
