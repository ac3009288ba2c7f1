// Admission of connections before httplib reads them: the user at the other
// end, its share of waiting connections, and a deadline for the request.
#include "webguard.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "vek/vekdiag.h"

namespace vekweb {

namespace {

constexpr size_t kRequestHeadMax = 8192;  // a request line and headers; a browser's take about 1 KiB

enum class Arrival { Whole, TimedOut, TooLarge, Closed };

// The uid in the one answer of a socket-diagnostics lookup; -1 when none.
long uid_in_answer(int fd)
{
    alignas(nlmsghdr) char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return -1;
    for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, unsigned(n)); h = NLMSG_NEXT(h, n))
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY)
            return long(static_cast<inet_diag_msg *>(NLMSG_DATA(h))->idiag_uid);
    return -1;
}

// Sets the bytes the socket must hold before poll() calls it readable, so
// that a request still arriving is waited for without spinning on what came.
void wake_after(int sock, size_t bytes)
{
    int n = int(bytes);
    setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &n, sizeof n);
}

bool has_end_of_head(const char *buf, size_t n)
{
    std::string_view head(buf, n);
    return head.find("\r\n\r\n") != std::string_view::npos || head.find("\n\n") != std::string_view::npos;
}

// Waits, without reading it, until the request's line and headers are all
// there, at most kRequestSeconds in all however slowly they trickle in.
Arrival wait_for_request(int sock)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(GuardedServer::kRequestSeconds);
    static thread_local char buf[kRequestHeadMax];
    size_t seen = 0;
    Arrival result = Arrival::TimedOut;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        wake_after(sock, seen + 1);
        pollfd p{sock, POLLIN, 0};
        int rc = poll(&p, 1, int(left));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        ssize_t n = recv(sock, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0 || size_t(n) == seen) {  // readable with nothing new: the client stopped sending
            result = Arrival::Closed;
            break;
        }
        seen = size_t(n);
        if (has_end_of_head(buf, seen)) {
            result = Arrival::Whole;
            break;
        }
        if (seen == sizeof buf) {
            result = Arrival::TooLarge;
            break;
        }
    }
    wake_after(sock, 1);
    return result;
}

// Answers with a bare status line and closes. What the client sent is read
// first, so that the close is a FIN the client reads the answer before, not
// a reset.
void refuse(int sock, const char *status)
{
    std::string answer = std::string("HTTP/1.1 ") + status +
                         "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(std::strlen(status) + 1) + "\r\n\r\n" + status + "\n";
    send(sock, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    char sink[4096];
    while (recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

// One connection as httplib reads and writes it: every read and write waits
// at most its timeout, and a connection its client closed is not writable
// (so an update stream ends with its page).
class ConnectionStream : public httplib::Stream {
public:
    explicit ConnectionStream(int sock) : sock_(sock) {}
    bool is_readable() const override { return ready(POLLIN, GuardedServer::kRequestSeconds * 1000); }
    bool is_writable() const override { return ready(POLLOUT, kWriteSeconds * 1000) && !closed_by_client(); }
    ssize_t read(char *ptr, size_t size) override
    {
        return is_readable() ? recv(sock_, ptr, size, 0) : -1;
    }
    ssize_t write(const char *ptr, size_t size) override
    {
        return is_writable() ? send(sock_, ptr, size, MSG_NOSIGNAL) : -1;
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override { address(getpeername, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { address(getsockname, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    static constexpr int kWriteSeconds = 5;

    bool ready(short events, int ms) const
    {
        pollfd p{sock_, events, 0};
        int rc;
        do {
            rc = poll(&p, 1, ms);
        } while (rc < 0 && errno == EINTR);
        return rc > 0 && (p.revents & events);
    }
    bool closed_by_client() const
    {
        char c;
        return ready(POLLIN, 0) && recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    void address(int (*get)(int, sockaddr *, socklen_t *), std::string &ip, int &port) const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        char text[INET_ADDRSTRLEN] = "";
        if (get(sock_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(a.sin_port);
    }

    int sock_;
};

}  // namespace

long peer_uid(int sock)
{
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local, plen = sizeof peer;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
        getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &plen) != 0 || local.sin_family != AF_INET)
        return -1;
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    timeval limit{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    vek_diag_request r = vek_tcp_socket_request(&peer, &local);  // the client's socket: its own end is our peer
    sockaddr_nl netlink{};
    netlink.nl_family = AF_NETLINK;
    long uid = sendto(fd, &r, sizeof r, 0, reinterpret_cast<sockaddr *>(&netlink), sizeof netlink) < 0
                   ? -1
                   : uid_in_answer(fd);
    close(fd);
    return uid;
}

GuardedServer::GuardedServer()
{
    new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    set_payload_max_length(4096);  // the page asks with GET alone
}

bool GuardedServer::start_waiting(long uid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int &n = waiting_[uid];
    if (uid != long(geteuid()) && n >= kWaitingPerClient)
        return false;
    n++;
    return true;
}

void GuardedServer::end_waiting(long uid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (--waiting_[uid] == 0)
        waiting_.erase(uid);
}

// One request per connection: a later request on a kept connection would be
// read without the deadline above.
bool GuardedServer::serve_one_request(int sock)
{
    ConnectionStream stream(sock);
    bool closed = false;
    bool ok = process_request(stream, true, closed, nullptr);
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
}

bool GuardedServer::process_and_close_socket(socket_t sock)
{
    long uid = peer_uid(sock);
    if (!start_waiting(uid)) {
        refuse(sock, "429 Too Many Requests");
        return false;
    }
    Arrival arrival = wait_for_request(sock);
    end_waiting(uid);
    switch (arrival) {
    case Arrival::Whole: return serve_one_request(sock);
    case Arrival::TimedOut: refuse(sock, "408 Request Timeout"); break;
    case Arrival::TooLarge: refuse(sock, "431 Request Header Fields Too Large"); break;
    case Arrival::Closed: refuse(sock, "400 Bad Request"); break;
    }
    return false;
}

}  // namespace vekweb
