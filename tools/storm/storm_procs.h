// The processes a storm run starts and watches: the kernel, the echo server
// and its clients. Each is stopped by its own pid, never by name.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vekstorm {

// A child whose standard output goes to a file (standard error to another
// or to /dev/null: the kernel traces every datagram).
class proc_t {
public:
    proc_t() = default;
    proc_t(const proc_t &) = delete;
    proc_t &operator=(const proc_t &) = delete;
    ~proc_t() { stop(); }

    // Starts argv (argv[0] a path); false when it cannot. Standard error
    // goes to err_path, or nowhere when it is empty.
    bool start(const std::vector<std::string> &argv, const std::string &out_path,
               const std::string &err_path = "");
    // Waits up to ms for the child to end: its exit code, or -1.
    int wait(int ms);
    void signal(int sig) const;
    void stop();                         // SIGKILL and reap, if still running
    pid_t pid() const { return pid_; }
    std::string out() const;             // everything written to stdout so far
    std::string err_tail() const;        // its last few error lines, if kept
    // Waits until stdout contains needle; false after ms.
    bool wait_for(const std::string &needle, int ms) const;

private:
    pid_t pid_ = -1;
    std::string out_path_, err_path_;
};

// One row of the kernel's table dump.
struct row_t {
    int p_nr;
    int endpoint;
    std::string name;
};

// The rows of the last complete dump in the kernel's stdout text.
std::vector<row_t> last_dump(const std::string &kernel_out);

// True when 127.0.0.222:8000 and :8001 are free.
bool kernel_ports_free();

}  // namespace vekstorm
