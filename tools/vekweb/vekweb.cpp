// vekweb: a live view of the kernel in the browser. Serves, on 127.0.0.1
// only, to requests that name it by that address and under a random token
// that only the address it prints carries, a page that shows the table of
// vekps with states coloured, the wait-for graph with its cycles, and a
// sequence diagram of the last messages, four updates a second. One thread
// reads the kernel's table; every open page is sent its latest reading.
#include <pthread.h>
#include <sys/random.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <httplib.h>

#include "vekstatus_client.h"
#include "webaccess.h"
#include "webcapture.h"
#include "webguard.h"
#include "webkernel.h"
#include "webpage.h"
#include "webstate.h"

namespace {

constexpr int kUpdateMs = 250;

constexpr const char *kUsage =
    "usage: vekweb [--port N]\n"
    "A live view of the running kernel in the browser: its table, who waits for\n"
    "whom (deadlocks highlighted) and the last messages. Listens on 127.0.0.1\n"
    "only (port N, or one the system picks) and prints the address to open,\n"
    "which carries a secret token: only who has it sees the page. The message\n"
    "flow needs root or CAP_NET_RAW. Runs until Ctrl-C.\n";

// SIGINT and SIGTERM, blocked in every thread, end the server from a thread
// of their own (nothing is done in a signal handler).
void stop_on_signal(httplib::Server &server)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, &server] {
        int sig = 0;
        sigwait(&set, &sig);
        server.stop();
    }).detach();
}

// 128 random bits in hex.
std::string new_token()
{
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        std::perror("vekweb: getrandom");
        std::exit(1);
    }
    std::string hex;
    for (unsigned char b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// The port of --port N, 0 when absent; exits on a usage error.
int parse_port(int argc, char **argv)
{
    int port = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        std::string value;
        if (a == "--port" && i + 1 < argc)
            value = argv[++i];
        else if (a.rfind("--port=", 0) == 0)
            value = a.substr(7);
        else {
            std::fprintf(stderr, "vekweb: unexpected argument '%s' (try 'vekweb --help')\n", a.c_str());
            std::exit(2);
        }
        char *end = nullptr;
        long n = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || n < 1 || n > 65535) {
            std::fprintf(stderr, "vekweb: --port needs a number from 1 to 65535, not '%s'\n",
                         value.c_str());
            std::exit(2);
        }
        port = int(n);
    }
    return port;
}

double seconds_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the kernel's table four times a second, for every page at once.
void watch_kernel(vekweb::KernelView &view, vekweb::Flow &flow)
{
    for (;;) {
        std::string why;
        std::optional<vekstatus::Status> st = vekstatus::read_status(&why);
        if (st)
            flow.learn_names(*st);
        view.update(st, why, seconds_now(), flow);
        std::this_thread::sleep_for(std::chrono::milliseconds(kUpdateMs));
    }
}

// One update: the table (as last read) and the flow.
std::string update_json(const vekweb::KernelView &view, const vekweb::Flow &flow)
{
    return "{\"status\":" + view.json() + ",\"flow\":" + flow.json() + "}";
}

// Headers that keep the page to itself: nothing from elsewhere, no
// referrer that could carry the token, nothing kept in a cache.
void private_headers(httplib::Response &res)
{
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; img-src data:");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
}

// Every request passes here first: a wrong Host is refused before anything
// about the token is told; a wrong or missing token gets the page that says
// where the right address is printed.
httplib::Server::HandlerResponse admit(const httplib::Request &req, httplib::Response &res, int port,
                                       const std::string &token)
{
    switch (vekweb::check_access(req.get_header_value("Host"), req.path, port, token)) {
    case vekweb::Access::Granted:
        return httplib::Server::HandlerResponse::Unhandled;
    case vekweb::Access::WrongHost:
        res.status = 421;
        res.set_content("421 Misdirected Request: vek web answers only to http://127.0.0.1:" +
                            std::to_string(port) + "/ and http://localhost:" + std::to_string(port) + "/\n",
                        "text/plain; charset=utf-8");
        break;
    case vekweb::Access::AddSlash:
        res.set_redirect(req.path + "/");
        break;
    case vekweb::Access::WrongToken:
        res.status = 403;
        res.set_content(vekweb::kForbiddenPage, "text/html; charset=utf-8");
        break;
    }
    private_headers(res);
    return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

int main(int argc, char **argv)
{
    int port = parse_port(argc, argv);
    vekweb::GuardedServer server;
    stop_on_signal(server);  // before any other thread starts
    const std::string token = new_token();
    const std::string base = "/" + token + "/";
    static vekweb::Flow flow;
    static vekweb::KernelView view;
    {
        std::string why;  // names of the processes bound before the capture
        std::optional<vekstatus::Status> st = vekstatus::read_status(&why);
        if (st)
            flow.learn_names(*st);
    }
    vekweb::start_capture(flow, argv[0]);
    std::thread(watch_kernel, std::ref(view), std::ref(flow)).detach();

    server.Get(base, [](const httplib::Request &, httplib::Response &res) {
        private_headers(res);
        res.set_content(vekweb::kPage, "text/html; charset=utf-8");
    });
    server.Get(base + "state", [](const httplib::Request &, httplib::Response &res) {
        private_headers(res);
        res.set_content(update_json(view, flow), "application/json");
    });
    server.Get(base + "events", [](const httplib::Request &, httplib::Response &res) {
        private_headers(res);
        res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink &sink) {
            std::string event = "data: " + update_json(view, flow) + "\n\n";
            if (!sink.is_writable() || !sink.write(event.data(), event.size()))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(kUpdateMs));
            return true;
        });
    });
    int bound = port ? (server.bind_to_port("127.0.0.1", port) ? port : -1)
                     : server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        std::fprintf(stderr, "vekweb: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        return 1;
    }
    server.set_pre_routing_handler([bound, token](const httplib::Request &req, httplib::Response &res) {
        return admit(req, res, bound, token);
    });
    std::printf("vekweb: open http://127.0.0.1:%d%s (the address is the key: keep it to yourself; "
                "Ctrl-C ends it)\n", bound, base.c_str());
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
