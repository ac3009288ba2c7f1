/*
 * Runs child programs with their output going to files, and learns how they fare by rereading
 * those files. A positive pid_ means a child not yet reaped; wait and stop set it back to -1 once
 * they reap it, so a later signal cannot hit a reused pid. The dump parser and the port check need
 * no child of their own.
 */
#include "storm_procs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "vek/vekminix.h"

namespace vekstorm {

bool proc_t::start(const std::vector<std::string> &argv, const std::string &out_path,
                   const std::string &err_path)
{
    out_path_ = out_path;
    err_path_ = err_path;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out, 1);
        int err = err_path.empty() ? null : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        // Reached past only if execv fails. start has already returned true by then, so the caller
        // sees the failure as exit code 127 from wait; _exit keeps the child from flushing stdio
        // buffers copied from the parent.
        execv(args[0], args.data());
        _exit(127);
    }
    return pid_ > 0;
}

int proc_t::wait(int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The child is polled before the deadline is checked, so even wait(0) reaps one that has
    // ended. A result of -1 can mean a timeout or death by a signal; pid() tells them apart,
    // staying positive after a timeout.
    while (pid_ > 0) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0 || std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void proc_t::signal(int sig) const
{
    // Without this guard a pid_ of -1 would make kill signal every process this user may signal.
    if (pid_ > 0)
        kill(pid_, sig);
}

void proc_t::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string proc_t::out() const
{
    std::ifstream in(out_path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string proc_t::err_tail() const
{
    std::ifstream in(err_path_);
    std::vector<std::string> errors;
    std::string line;
    // DEBUG lines are dropped before counting, so they cannot crowd out errors: of 7 kept lines,
    // the loop below starts at index 2 and returns the last 5.
    while (std::getline(in, line))
        if (line.rfind("DEBUG ", 0) != 0)
            errors.push_back(line);
    std::string tail;
    for (size_t i = errors.size() > 5 ? errors.size() - 5 : 0; i < errors.size(); i++)
        tail += "\n  " + errors[i];
    return tail;
}

bool proc_t::wait_for(const std::string &needle, int ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The text is searched before the clock is read, so output already present succeeds even with
    // ms of 0.
    while (out().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<row_t> last_dump(const std::string &text)
{
    const std::string header = "lxpid -kseq -pseq -p_nr endpt hello dead getfe sende name";
    std::vector<row_t> rows;
    // Searching from the end skips earlier dumps in the same text; with no header the result is
    // empty.
    size_t at = text.rfind(header);
    if (at == std::string::npos)
        return rows;
    std::istringstream lines(text.substr(at + header.size()));
    std::string line;
    std::getline(lines, line);  // rest of the header line
    while (std::getline(lines, line)) {
        if (line.rfind("main:sigusr1:", 0) != 0)
            continue;  // another thread's notice between the rows
        std::istringstream f(line.substr(line.find(": ") + 2));
        long lxpid, kseq, pseq;
        row_t r{};
        // A row whose five leading numbers do not all parse is left out.
        if (!(f >> lxpid >> kseq >> pseq >> r.p_nr >> r.endpoint))
            continue;
        std::string skip;
        for (int i = 0; i < 4; i++)
            f >> skip;  // hello dead getfe sende
        f >> r.name;
        rows.push_back(r);
    }
    return rows;
}

bool kernel_ports_free()
{
    for (int port : {VEK_CTRL_PORT, VEK_IPC_PORT}) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = inet_addr(VEK_HOST);
        // Binding is the test itself, and the socket is closed at once, so the answer holds only
        // for that moment. If socket fails, bind on -1 fails too and the port counts as taken.
        int rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        close(fd);
        if (rc != 0)
            return false;
    }
    return true;
}

}  // namespace vekstorm
