// Test fixtures: child processes with captured output, the real kernel
// (started on the fixed ports, stopped by its pid), and a raw datagram client.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vek/kcall.h"
#include "vek/vekminix.h"

namespace vektest {

std::string bin_path(const std::string &name);       // build/bin/<name>
std::string lib_path(const std::string &name);       // build/lib/<name>
std::string test_bin_path(const std::string &name);  // build/tests/bin/<name>
std::string rt_probe_path();                         // the runtime probe program the tests run
std::string read_file(const std::string &path);

// A child process whose standard output and error go to files.
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    ~Child();

    // Starts argv[0] (a path) with the current environment plus extra_env
    // ("NAME=value"; a NAME already set is replaced).
    static Child spawn(const std::vector<std::string> &argv,
                       const std::vector<std::string> &extra_env = {});

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the child to end; the raw wait status, or nullopt on timeout.
    std::optional<int> wait(int timeout_ms);
    void signal(int sig) const;
    // SIGKILL and reap (no-op when already ended).
    void kill_and_wait();
    std::string out() const;
    std::string err() const;
    // Polls the output until it contains needle; false on timeout.
    bool wait_for_out(const std::string &needle, int timeout_ms) const;
    bool wait_for_err(const std::string &needle, int timeout_ms) const;

private:
    pid_t pid_ = -1;
    bool reaped_ = true;
    std::string dir_;
};

// vekrun with exactly these arguments (env: entries added to its environment).
Child vekrun_child(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
// The same with the runtime's notices on standard output (the stream a
// runtime preloaded by hand writes them to), for the tests that read them.
Child vekrun_with_notices(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
// The unbind of the process with this Linux pid, as the kernel traces it.
std::string unbind_trace(pid_t pid);

// Exit code of a wait status that ended normally, -1 otherwise.
int exit_code(int status);

// True when 127.0.0.222:8000 and :8001 can be bound; otherwise why not.
bool ports_free(std::string *why);

// The real vekkernel. start() fails the test with a clear message when the
// ports are taken, and waits until the kernel serves and its tasks are bound.
class Kernel {
public:
    ~Kernel() { stop(); }
    ::testing::AssertionResult start();
    // Stops the kernel by its pid; a sanitizer report in its output fails
    // the test (the kernel never exits by itself, so its exit code cannot).
    void stop();
    Child &proc() { return proc_; }

private:
    Child proc_;
};

// The process manager stand-in, bound as "pm".
class Pm {
public:
    ~Pm() { stop(); }
    ::testing::AssertionResult start();
    void stop() { proc_.kill_and_wait(); }
    Child &proc() { return proc_; }

private:
    Child proc_;
};

// A test run with the kernel and vekpm, each stopped by its pid at the end.
class WithKernelAndPm : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kernel.start());
        ASSERT_TRUE(pm.start());
    }
    Kernel kernel;
    Pm pm;
};

// A MINIX process of the test itself, bound as name (mnx_open) for its
// lifetime: a system name or a user one.
struct OpenProc {
    vek_proc_t p{};
    explicit OpenProc(const char *name) { EXPECT_EQ(0, mnx_open(name, &p)) << name; }
    ~OpenProc() { mnx_close(&p); }
    OpenProc(const OpenProc &) = delete;
    OpenProc &operator=(const OpenProc &) = delete;
};

// An unbound UDP socket that speaks raw datagrams to the kernel.
class RawClient {
public:
    RawClient();
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    int fd() const { return fd_; }
    void send_to(int port, const void *data, size_t len) const;
    void send(int port, const vek_msg_t &m) const { send_to(port, &m, sizeof m); }
    // Next datagram (any source); nullopt after timeout_ms.
    std::optional<std::string> recv_raw(int timeout_ms, sockaddr_in *from = nullptr) const;
    std::optional<vek_msg_t> recv(int timeout_ms) const;

private:
    int fd_ = -1;
};

// A first BIND as a process would send it.
vek_msg_t make_bind(pid_t spid, const char *name, uint32_t seq = 0);

}  // namespace vektest
