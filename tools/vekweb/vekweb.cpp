// vekweb: a live view of the kernel in the browser. Serves, on 127.0.0.1
// only, to requests that name it by that address and under a random token
// that only the address it prints carries, a page that shows the table of
// vekps with states coloured, the wait-for graph with its cycles, and a
// sequence diagram of the last messages, four updates a second, and, when
// vekrs runs, its services and their restarts. One thread reads the
// kernel's table and rs's list; every open page is sent its latest reading.
// With --explore FILE it needs no kernel: the same page replays, step by
// step, the shortest traces the explorer found for the scenario FILE.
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
#include "webreplay.h"
#include "webservices.h"
#include "rs_services.h"
#include "webstate.h"

namespace {

constexpr int kUpdateMs = 250;
constexpr int kReadingsPerServiceList = 4;  // rs is asked once a second
// The name vekweb binds under to ask rs; its own messages are left out of
// the diagram.
constexpr const char *kAskName = "vekweb";

constexpr const char *kUsage =
    "usage: vekweb [--port N] [--explore FILE [--finding N]]\n"
    "A live view of the running kernel in the browser: its table, who waits for\n"
    "whom (deadlocks highlighted), the last messages and, while vekrs runs, its\n"
    "services and their restarts. Listens on 127.0.0.1\n"
    "only (port N, or one the system picks) and prints the address to open,\n"
    "which carries a secret token: only who has it sees the page. The message\n"
    "flow needs root or CAP_NET_RAW. Runs until Ctrl-C.\n"
    "  --explore FILE  no kernel: explore the scenario FILE as vekexplore does and\n"
    "                  replay each finding's shortest trace step by step in the\n"
    "                  same table, wait-for graph and message diagram\n"
    "  --finding N     the finding shown first, numbered as 'vekexplore --all'\n"
    "                  lists them (default 1); the page lists them all\n";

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

// A whole number from min to max, or exits with a usage error.
int number_option(const char *option, const std::string &value, long min, long max)
{
    char *end = nullptr;
    long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || n < min || n > max) {
        std::fprintf(stderr, "vekweb: %s needs a number from %ld to %ld, not '%s'\n", option, min, max,
                     value.c_str());
        std::exit(2);
    }
    return int(n);
}

struct Args {
    int port = 0;         // 0: one the system picks
    std::string explore;  // a scenario to replay instead of the live kernel
    int finding = 1;      // which of its findings is shown first
};

// The arguments; exits on --help and on a usage error.
Args parse_args(int argc, char **argv)
{
    Args args;
    bool finding_given = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        std::string option = a.substr(0, a.find('=')), value;
        if (option != "--port" && option != "--explore" && option != "--finding") {
            std::fprintf(stderr, "vekweb: unexpected argument '%s' (try 'vekweb --help')\n", a.c_str());
            std::exit(2);
        }
        if (option != a)
            value = a.substr(option.size() + 1);
        else if (i + 1 < argc)
            value = argv[++i];
        if (option == "--port") {
            args.port = number_option("--port", value, 1, 65535);
        } else if (option == "--finding") {
            args.finding = number_option("--finding", value, 1, 1000000);
            finding_given = true;
        } else if (value.empty()) {
            std::fputs("vekweb: --explore needs a scenario FILE\n", stderr);
            std::exit(2);
        } else {
            args.explore = value;
        }
    }
    if (finding_given && args.explore.empty()) {
        std::fputs("vekweb: --finding goes with --explore FILE\n", stderr);
        std::exit(2);
    }
    return args;
}

double seconds_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// rs's services when rs is bound: asked here, in the thread that reads the
// table, and for a second at most, so neither a page nor the table waits
// longer on a hung rs.
void read_services(const std::optional<vekstatus::Status> &st, vekweb::ServicesView &services,
                   vekweb::Flow &flow)
{
    if (!st || !st->by_nr(RS_PROC_NR)) {
        services.no_rs();
        return;
    }
    std::vector<rs_entry_t> entries;
    std::string why;
    if (ask_rs_services(kAskName, &entries, &why))
        services.update(entries, seconds_now(), flow);
    else
        services.unanswered(why);
}

// Reads the kernel's table four times a second, and rs's list once a
// second, for every page at once.
void watch_kernel(vekweb::KernelView &view, vekweb::ServicesView &services, vekweb::Flow &flow)
{
    for (int reading = 0;; reading++) {
        std::string why;
        std::optional<vekstatus::Status> st = vekstatus::read_status(&why);
        if (st)
            flow.learn_names(*st);
        view.update(st, why, seconds_now(), flow);
        if (reading % kReadingsPerServiceList == 0)
            read_services(st, services, flow);
        std::this_thread::sleep_for(std::chrono::milliseconds(kUpdateMs));
    }
}

// One update: the table (as last read), rs's services and the flow.
std::string update_json(const vekweb::KernelView &view, const vekweb::ServicesView &services,
                        const vekweb::Flow &flow)
{
    return "{\"status\":" + view.json() + ",\"services\":" + services.json() + ",\"flow\":" + flow.json() +
           "}";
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

// The live kernel: one thread reads its table, another captures its
// messages; every open page gets the latest of both.
void serve_live(httplib::Server &server, const std::string &base, const char *self)
{
    static vekweb::Flow flow;
    static vekweb::KernelView view;
    static vekweb::ServicesView services;
    flow.hide_process(kAskName);
    {
        std::string why;  // names of the processes bound before the capture
        std::optional<vekstatus::Status> st = vekstatus::read_status(&why);
        if (st)
            flow.learn_names(*st);
    }
    vekweb::start_capture(flow, self);
    std::thread(watch_kernel, std::ref(view), std::ref(services), std::ref(flow)).detach();

    server.Get(base, [](const httplib::Request &, httplib::Response &res) {
        private_headers(res);
        res.set_content(vekweb::page_html(false), "text/html; charset=utf-8");
    });
    server.Get(base + "state", [](const httplib::Request &, httplib::Response &res) {
        private_headers(res);
        res.set_content(update_json(view, services, flow), "application/json");
    });
    server.Get(base + "events", [](const httplib::Request &, httplib::Response &res) {
        private_headers(res);
        res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink &sink) {
            std::string event = "data: " + update_json(view, services, flow) + "\n\n";
            if (!sink.is_writable() || !sink.write(event.data(), event.size()))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(kUpdateMs));
            return true;
        });
    });
}

// A scenario's findings, computed once before listening: the page fetches
// them whole and steps through them itself.
void serve_replay(httplib::Server &server, const std::string &base, const std::string &json)
{
    server.Get(base, [](const httplib::Request &, httplib::Response &res) {
        private_headers(res);
        res.set_content(vekweb::page_html(true), "text/html; charset=utf-8");
    });
    server.Get(base + "replay", [json](const httplib::Request &, httplib::Response &res) {
        private_headers(res);
        res.set_content(json, "application/json");
    });
}

}  // namespace

int main(int argc, char **argv)
{
    Args args = parse_args(argc, argv);
    std::string replay;
    if (!args.explore.empty()) {
        vekweb::ReplayPage page = vekweb::replay_page(args.explore, args.finding);
        if (!page.error.empty()) {
            std::fprintf(stderr, "vekweb: %s\n", page.error.c_str());
            return page.exit_code;
        }
        replay = std::move(page.json);
    }
    vekweb::GuardedServer server;
    stop_on_signal(server);  // before any other thread starts
    const std::string token = new_token();
    const std::string base = "/" + token + "/";
    if (args.explore.empty())
        serve_live(server, base, argv[0]);
    else
        serve_replay(server, base, replay);
    int port = args.port;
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
