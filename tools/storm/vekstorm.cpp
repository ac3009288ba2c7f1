// vekstorm [--count N] [--sockets S] [--trips T] [--window W] [--seed X] [--rate R]
//          [--storm-uid U]
//
// --storm-uid U sends the storm from sockets of Linux user U (needs root),
// while the kernel and the echo pair stay this user's: the flood of another
// user. The STORM line gives the honest round trips' median, p99 and
// longest times during the storm (honest_p50_ms, honest_p99_ms,
// honest_max_ms).
//
// --window 0 is the unpaced mode: no probes, the datagrams go out as fast as
// the host sends them, or at R a second with --rate R; whatever the kernel's
// sockets cannot take is lost, and the echo pair shows whether honest
// traffic lost anything.
// Starts its own vekkernel (the ports must be free: run it in a network
// namespace of its own) and the echo pair of tools/echo, then sends N
// random, truncated, oversized and mutated datagrams from S sockets at both
// kernel ports while echo clients, one after another, make T checked
// sendrec round trips each. Afterwards a fresh client must bind and make
// its round trips, and the kernel's table dump (SIGUSR1) must list exactly
// the processes that are really bound: the clock, the system task and the
// echo server. Prints one STORM line of figures; exits 0 only if all held.
//
// Flow control: every W datagrams the storm sends a probe to each port and
// waits for both answers, so the kernel's socket buffers never overflow and
// no datagram of the echo pair is lost to UDP (which would hang a client by
// the protocol's own rules, not by a fault of the kernel). A control BIND
// that the storm happens to get accepted is unbound from the same socket at
// the next probe.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/fsuid.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storm_datagrams.h"
#include "storm_procs.h"
#include "vek/vekminix.h"

using namespace vekstorm;

namespace {

struct options_t {
    long count = 1000000;
    int sockets = 8;
    int trips = 2000;
    int window = 100;
    long rate = 0;  // unpaced mode: datagrams a second, 0 for as fast as possible
    long storm_uid = -1;  // the storm's sockets belong to this user (-1: ours)
    uint64_t seed = 1;
    std::string bin;
};

struct figures_t {
    long sent[static_cast<int>(kind_t::count)] = {};
    long blocks = 0, answers = 0, storm_binds = 0, storm_unbinds = 0, stalls = 0;
    std::atomic<long> client_runs{0}, bad_runs{0}, trips{0}, good{0};
    std::vector<long> latency_us;  // the honest round trips during the storm
};

figures_t fig;
constexpr uint32_t STORM_UNBIND_SEQ = 0x5707A11;  // marks the storm's own UNBINDs

sockaddr_in kernel_addr(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = inet_addr(VEK_HOST);
    return a;
}

void send_bytes(int fd, int port, const void *data, size_t len)
{
    sockaddr_in to = kernel_addr(port);
    ssize_t n;
    do {
        n = sendto(fd, data, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
}

// ---- the echo clients, one after another, on a thread of their own ----

// Runs one vekecho_client; true when all its round trips were correct.
// Adds the round-trip times of a client's "LATENCY_US" line to fig.
void note_latencies(const std::string &out)
{
    size_t at = out.find("LATENCY_US");
    if (at == std::string::npos)
        return;
    const char *p = out.c_str() + at + 10;
    for (char *end;; p = end) {
        long us = std::strtol(p, &end, 10);
        if (end == p)
            break;
        fig.latency_us.push_back(us);
    }
}

// The q-quantile of v (sorted here), in milliseconds; -1 when empty.
double quantile_ms(std::vector<long> &v, double q)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / 1000.0;
}

bool run_client(const options_t &o, int server_ep, int trips, const std::string &name,
                const std::string &dir, bool timed = false)
{
    proc_t c;
    std::vector<std::string> argv = {o.bin + "/vekecho_client", std::to_string(server_ep),
                                     std::to_string(trips), name};
    if (timed)
        argv.push_back("--latency");
    c.start(argv, dir + "/" + name + ".out", dir + "/" + name + ".err");
    int rc = c.wait(120000);
    std::string out = c.out();
    if (timed)
        note_latencies(out);
    long good = 0, done = 0;
    if (size_t at = out.find("round_trips="); at != std::string::npos)
        done = std::atol(out.c_str() + at + 12);
    if (size_t at = out.find("good="); at != std::string::npos)
        good = std::atol(out.c_str() + at + 5);
    fig.client_runs++;
    fig.trips += trips;
    fig.good += good;
    bool ok = rc == 0 && good == trips && done == trips;
    if (!ok) {
        fig.bad_runs++;
        std::string err = c.err_tail();
        std::fprintf(stderr, "vekstorm: client %s: exit %d, %ld of %d round trips correct: %s%s\n",
                     name.c_str(), rc, good, trips, out.c_str(), err.c_str());
    }
    return ok;
}

// ---- the storm ----

struct storm_t {
    std::vector<int> socks;
    int probe = -1;
    uint32_t probe_seq = 0;
};

// Reads every answer waiting on the storm's sockets; unbinds what a storm
// BIND got bound.
void drain(const storm_t &s)
{
    for (int fd : s.socks) {
        for (;;) {
            vek_msg_t m{};
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, &m, sizeof m, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0)
                break;
            fig.answers++;
            if (ntohs(from.sin_port) != VEK_CTRL_PORT || n < static_cast<ssize_t>(sizeof m))
                continue;
            if (m.code == BIND_ACK) {
                fig.storm_binds++;
                vek_msg_t u{};
                u.code = UNBIND;
                u.seq = STORM_UNBIND_SEQ;  // comes back in our UNBIND_ACK
                u.p_nr = m.p_nr;
                u.p_endpoint = m.p_endpoint;
                send_bytes(fd, VEK_CTRL_PORT, &u, sizeof u);
            } else if (m.code == UNBIND_ACK && m.seq == STORM_UNBIND_SEQ) {
                fig.storm_unbinds++;
            }
        }
    }
}

// Sends a probe to each port and waits until both are answered: everything
// sent before them has then been read by the kernel. False after 5 s.
bool sync_kernel(storm_t *s)
{
    uint32_t tag = ++s->probe_seq;
    vek_msg_t p{};
    p.code = 7;  // no such request: answered EBADREQUEST on either channel
    p.seq = tag;
    p.p_endpoint = NONE;
    send_bytes(s->probe, VEK_CTRL_PORT, &p, sizeof p);
    send_bytes(s->probe, VEK_IPC_PORT, &p, sizeof p);
    int answered = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answered < 2) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{s->probe, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            break;
        vek_msg_t a{};
        if (recv(s->probe, &a, sizeof a, 0) == sizeof a && a.seq == tag && a.code == EBADREQUEST)
            answered++;
    }
    drain(*s);
    if (answered < 2)
        fig.stalls++;
    return answered == 2;
}

// One datagram of the unpaced flood, made ahead of time: its bytes, its
// port, its kind (kind_t::count for a block that follows a COPYOUT_ACK).
struct ready_t {
    std::vector<uint8_t> bytes;
    sockaddr_in to;
    kind_t kind;
};

// The unpaced flood: a pool of datagrams made ahead (the generator would
// otherwise be what limits the rate) and sent 32 at a time per socket with
// sendmmsg, the pool taken round and round; as fast as the host sends them,
// or at --rate R a second.
void flood_batched(const options_t &o, storm_t &s, generator_t &gen)
{
    const auto start = std::chrono::steady_clock::now();
    constexpr size_t kPool = 8192, kBatch = 32;
    std::vector<ready_t> pool;
    static const char block[] = "ABCDEFGHIJKLMNOPQRS";
    while (pool.size() < kPool) {
        datagram_t d = gen.next();
        bool announces = d.port == VEK_CTRL_PORT && announces_block(d.bytes);
        pool.push_back({std::move(d.bytes), kernel_addr(d.port), d.kind});
        if (announces)
            pool.push_back({std::vector<uint8_t>(block, block + sizeof block),
                            kernel_addr(VEK_CTRL_PORT), kind_t::count});
    }
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    size_t next = 0;
    for (long sent = 0, batch = 0; sent < o.count; batch++) {
        size_t n = 0;
        for (; n < kBatch && sent + static_cast<long>(n) < o.count; n++, next = (next + 1) % pool.size()) {
            ready_t &r = pool[next];
            iov[n] = {r.bytes.data(), r.bytes.size()};
            msgs[n] = {};
            msgs[n].msg_hdr.msg_name = &r.to;
            msgs[n].msg_hdr.msg_namelen = sizeof r.to;
            msgs[n].msg_hdr.msg_iov = &iov[n];
            msgs[n].msg_hdr.msg_iovlen = 1;
            if (r.kind == kind_t::count)
                fig.blocks++;
            else
                fig.sent[static_cast<int>(r.kind)]++;
        }
        int fd = s.socks[static_cast<size_t>(batch % o.sockets)];
        for (size_t done = 0; done < n;) {
            int k = sendmmsg(fd, msgs + done, static_cast<unsigned>(n - done), 0);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                break;  // what the host would not take counts as sent and lost
            done += static_cast<size_t>(k);
        }
        sent += static_cast<long>(n);
        if (batch % 32 == 31)
            drain(s);
        if (o.rate > 0)
            std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / o.rate));
    }
}

void storm(const options_t &o, const targets_t &targets)
{
    storm_t s;
    // A socket belongs to the file-system user of the thread that creates
    // it: the storm's are made as --storm-uid, and the thread is itself again
    // afterwards.
    uid_t own = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    if (o.storm_uid >= 0)
        setfsuid(static_cast<uid_t>(o.storm_uid));
    for (int i = 0; i < o.sockets; i++)
        s.socks.push_back(socket(AF_INET, SOCK_DGRAM, 0));
    s.probe = socket(AF_INET, SOCK_DGRAM, 0);
    setfsuid(own);
    generator_t gen(o.seed, targets);
    const auto start = std::chrono::steady_clock::now();
    static const char block[] = "ABCDEFGHIJKLMNOPQRS";
    const bool batched = o.window == 0;
    if (batched)
        flood_batched(o, s, gen);
    for (long i = 0; !batched && i < o.count; i++) {
        datagram_t d = gen.next();
        int fd = s.socks[static_cast<size_t>(i % o.sockets)];
        send_bytes(fd, d.port, d.bytes.data(), d.bytes.size());
        fig.sent[static_cast<int>(d.kind)]++;
        if (d.port == VEK_CTRL_PORT && announces_block(d.bytes)) {
            send_bytes(fd, VEK_CTRL_PORT, block, sizeof block);
            fig.blocks++;
        }
        if (o.window > 0 && (i + 1) % o.window == 0)
            sync_kernel(&s);
        else if (o.window == 0 && (i + 1) % 1000 == 0)
            drain(s);
        if (o.rate > 0 && (i + 1) % 100 == 0)
            std::this_thread::sleep_until(start + std::chrono::microseconds((i + 1) * 1000000 / o.rate));
    }
    // Collect the answers to the last unbinds.
    for (int i = 0; i < 20 && fig.storm_unbinds < fig.storm_binds; i++)
        sync_kernel(&s);
    for (int fd : s.socks)
        close(fd);
    close(s.probe);
}

// ---- the final checks ----

// True when the table dump lists exactly the clock, the system task and
// the echo server.
bool table_ok(proc_t *kernel, int server_ep)
{
    size_t before = kernel->out().size();
    kernel->signal(SIGUSR1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kernel->out().find("lxpid -kseq", before) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the rest of the rows
    std::vector<row_t> rows = last_dump(kernel->out().substr(before));
    int server_nr = (server_ep + NR_TASKS) % GEN_SIZE - NR_TASKS;
    struct want_t { int p_nr; const char *name; bool seen; };
    want_t want[] = {{CLOCK, "clock", false}, {SYSTEM, "system", false},
                     {server_nr, "stormsrv", false}};
    bool ok = true;
    for (const row_t &r : rows) {
        bool expected = false;
        for (want_t &w : want)
            if (r.p_nr == w.p_nr && r.name == w.name)
                expected = w.seen = true;
        if (!expected) {
            std::fprintf(stderr, "vekstorm: table holds p_nr=%d endpoint=%d name=%s\n", r.p_nr,
                         r.endpoint, r.name.c_str());
            ok = false;
        }
    }
    for (const want_t &w : want)
        if (!w.seen) {
            std::fprintf(stderr, "vekstorm: table lacks %s (p_nr=%d)\n", w.name, w.p_nr);
            ok = false;
        }
    return ok;
}

bool parse_options(int argc, char **argv, options_t *o)
{
    std::string self = argv[0];
    o->bin = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        long v = std::atol(argv[i + 1]);
        if (k == "--count") o->count = v;
        else if (k == "--sockets") o->sockets = static_cast<int>(v);
        else if (k == "--trips") o->trips = static_cast<int>(v);
        else if (k == "--window") o->window = static_cast<int>(v);
        else if (k == "--seed") o->seed = static_cast<uint64_t>(v);
        else if (k == "--rate") o->rate = v;
        else if (k == "--storm-uid") o->storm_uid = v;
        else if (k == "--bin") o->bin = argv[i + 1];
        else return false;
    }
    return argc % 2 == 1 && o->sockets > 0 && o->window >= 0 && o->trips > 0;
}

}  // namespace

int main(int argc, char **argv)
{
    options_t o;
    if (!parse_options(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: %s [--count N] [--sockets S] [--trips T] [--window W] [--seed X] "
                     "[--rate R] [--storm-uid U] [--bin DIR]\n", argv[0]);
        return 2;
    }
    if (o.storm_uid >= 0) {
        uid_t own = static_cast<uid_t>(setfsuid(static_cast<uid_t>(o.storm_uid)));
        bool can = static_cast<long>(setfsuid(own)) == o.storm_uid;
        if (!can) {
            std::fprintf(stderr, "vekstorm: --storm-uid needs root (CAP_SETUID)\n");
            return 2;
        }
    }
    if (!kernel_ports_free()) {
        std::fprintf(stderr, "vekstorm: 127.0.0.222:8000/8001 are taken; run it in a network "
                             "namespace of its own (unshare -n)\n");
        return 2;
    }
    char tmpl[] = "/tmp/vekstorm-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    proc_t kernel, server;
    kernel.start({o.bin + "/vekkernel"}, dir + "/kernel.out");
    if (!kernel.wait_for("VEKKERNEL IPC server initialized", 5000)) {
        std::fprintf(stderr, "vekstorm: the kernel did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its tasks bind
    server.start({o.bin + "/vekecho_server", "stormsrv"}, dir + "/server.out");
    if (!server.wait_for("ENDPOINT ", 5000)) {
        std::fprintf(stderr, "vekstorm: the echo server did not bind\n");
        return 1;
    }
    std::string sout = server.out();
    int server_ep = std::atoi(sout.c_str() + sout.find("ENDPOINT ") + 9);

    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> storming{true};
    std::thread clients([&] {
        for (int run = 0; storming.load(); run++)
            run_client(o, server_ep, o.trips, "stormcli", dir, true);
    });
    // Not the clients' endpoints: while a client binds, an IPC BIND naming
    // its slot (any generation) takes its IPC address, a known weakness of
    // the binding exchange pinned by the impersonation tests; here it would
    // only make the run fail at random.
    targets_t targets{{server_ep, server_ep - GEN_SIZE, SYSTEM, CLOCK, 0}};
    storm(o, targets);
    double storm_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    storming = false;
    clients.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    bool rebind_ok = run_client(o, server_ep, 100, "stormfin", dir);
    bool table = table_ok(&kernel, server_ep);
    // Unpaced, the storm loses answers to its own BINDs, and so never unbinds
    // them; the kernel frees a bind not completed within 4 s.
    for (int i = 0; !table && o.window == 0 && i < 3; i++) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        table = table_ok(&kernel, server_ep);
    }
    kernel.wait(0);  // reaps it if it ended
    bool kernel_alive = kernel.pid() > 0;
    server.stop();
    kernel.stop();

    long total = 0;
    for (long n : fig.sent)
        total += n;
    bool ok = fig.bad_runs == 0 && fig.good == fig.trips && rebind_ok && table && kernel_alive &&
              fig.stalls == 0 && (o.window == 0 || fig.storm_unbinds == fig.storm_binds);
    std::printf("STORM datagrams=%ld random=%ld truncated=%ld oversized=%ld mutated=%ld "
                "blocks=%ld answers=%ld storm_binds=%ld storm_unbinds=%ld stalls=%ld "
                "client_runs=%ld round_trips=%ld good=%ld bad_runs=%ld rebind=%s table=%s "
                "kernel=%s seconds=%.1f storm_rate=%.0f storm_uid=%ld honest_p50_ms=%.3f "
                "honest_p99_ms=%.3f honest_max_ms=%.3f result=%s\n",
                total, fig.sent[0], fig.sent[1], fig.sent[2], fig.sent[3], fig.blocks, fig.answers,
                fig.storm_binds, fig.storm_unbinds, fig.stalls, fig.client_runs.load(),
                fig.trips.load(), fig.good.load(), fig.bad_runs.load(), rebind_ok ? "ok" : "FAILED",
                table ? "ok" : "FAILED", kernel_alive ? "alive" : "DEAD", secs, total / storm_secs,
                o.storm_uid >= 0 ? o.storm_uid : static_cast<long>(getuid()),
                quantile_ms(fig.latency_us, 0.5), quantile_ms(fig.latency_us, 0.99),
                quantile_ms(fig.latency_us, 1.0), ok ? "ok" : "FAILED");
    if (ok)
        std::filesystem::remove_all(dir);
    else
        std::fprintf(stderr, "vekstorm: logs kept in %s\n", dir.c_str());
    return ok ? 0 : 1;
}
