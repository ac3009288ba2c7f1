// vekcall: one MINIX call, or a server, from the shell (`vek call`, `vek serve`).
//   vekcall call [--send|--notify] [--view N] [--trace] DEST M_TYPE [FIELD=VALUE...]
//   vekcall serve NAME [--echo|--print] [--view N] [--trace]
// Status 0 when the call was answered (or the server was stopped by
// Ctrl-C), 1 when the kernel refused it or could not be reached, 2 for a
// command line it does not take.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "message_fields.h"
#include "system_names.h"
#include "vek/kcall.h"
#include "vek/veklog.h"
#include "vekdecode.h"

namespace {

constexpr const char *kUsage =
    "usage: vek call [--send|--notify] [--view N] [--trace] DEST M_TYPE [FIELD=VALUE...]\n"
    "       vek serve NAME [--echo|--print] [--view N] [--trace]\n"
    "\n"
    "call: binds, sends one message to DEST with a sendrec (or a plain send with\n"
    "  --send, a notification with --notify), prints the answer and unbinds.\n"
    "  DEST is an endpoint or a system process's name (pm, system, ...). FIELDs\n"
    "  are the union's members by name (m1i1 ... m8p4; m3ca1=TEXT); the reply is\n"
    "  shown in the view of the fields given, or of --view N (1-5, 7, 8; default 1).\n"
    "serve: binds as NAME, prints its endpoint, then prints every message that\n"
    "  arrives (--print, the default) or also sends it back to a caller waiting\n"
    "  in a sendrec (--echo), until Ctrl-C. A field whose bytes are text shows\n"
    "  that text beside its number; a notification is announced with its notifier.\n"
    "--trace keeps the call library's trace lines on standard error (VEK_TRACE,\n"
    "  when set, says where they go, as for every program on the libraries).\n"
    "Status: 0 answered (serve: stopped by Ctrl-C), 1 refused or no kernel, 2 bad usage.\n";

// A notification is not answered, and the unbind that follows goes by the
// control channel, which another kernel thread serves: it could free the
// slot before the notification was served, and a freed slot's notification
// is dropped. The times request to the system task goes by the same channel
// right after it, so its answer says the notification was served first.
int notify_served(int dest, message *m, vek_proc_t *me) {
    int rc = mnx_notify(dest, m, me);
    if (rc != 0) return rc;
    message times{};
    times.m_type = TIMES_CALL;
    return mnx_sendrec(SYSTEM, &times, me);
}

int bad_usage(const char *cmd, const std::string &why) {
    std::fprintf(stderr, "vek %s: %s\n", cmd, why.c_str());
    std::fprintf(stderr, "vek %s: 'vek %s --help' shows the usage\n", cmd, cmd);
    return 2;
}

// A result of the call library by name: "EBADSRCDST (-103)".
std::string result_text(int rc) {
    if (rc == VEK_ETIMEDOUT) return "no answer from vekkernel within 2 s (is it running?)";
    if (const char *name = vektrace::code_name(rc)) return std::string(name) + " (" + std::to_string(rc) + ")";
    return "socket error " + std::to_string(rc) + " (is vekkernel running?)";
}

// An endpoint from a system name or a number; false when it is neither.
bool parse_dest(const std::string &text, int *dest) {
    if (auto e = vekcall::system_endpoint(text)) {
        *dest = *e;
        return true;
    }
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0') return false;
    *dest = int(v);
    return true;
}

struct Options {
    std::vector<std::string> words;  // the arguments that are not options
    int code = SENDREC;              // call: SENDREC, SEND or NOTIFY
    bool echo = false;               // serve: answer what arrives
    int view = 0;                    // 0: from the fields given, else 1
    bool trace = false;
};

// Parses the options of cmd; an empty string, or why the line is refused.
std::string parse_options(const char *cmd, int argc, char **argv, Options *o) {
    bool call = std::strcmp(cmd, "call") == 0;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (call && a == "--send") o->code = SEND;
        else if (call && a == "--notify") o->code = NOTIFY;
        else if (!call && a == "--echo") o->echo = true;
        else if (!call && a == "--print") o->echo = false;
        else if (a == "--trace") o->trace = true;
        else if (a == "--view" && i + 1 < argc) {
            o->view = std::atoi(argv[++i]);
            if (!vekcall::valid_view(o->view)) return "--view takes 1 to 5, 7 or 8";
        } else if (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1])))
            return "unknown option '" + a + "'";
        else o->words.push_back(a);
    }
    return "";
}

int run_call(const Options &o) {
    if (o.words.size() < 2) return bad_usage("call", "DEST and M_TYPE are needed");
    int dest = 0;
    if (!parse_dest(o.words[0], &dest))
        return bad_usage("call", "'" + o.words[0] + "' is neither an endpoint nor a system process (" +
                                     vekcall::system_names() + "); a server of yours prints its endpoint");
    message m;
    std::memset(&m, 0, sizeof m);
    std::string why;
    int view = 1;
    std::vector<std::string> fields(o.words.begin() + 1, o.words.end());
    fields[0] = "m_type=" + fields[0];
    for (const std::string &f : fields) {
        int v = vekcall::set_field(m, f, &why);
        if (v < 0) return bad_usage("call", why);
        if (v > 0) view = v;
    }
    if (o.view) view = o.view;

    vek_proc_t me;
    int rc = mnx_open("vekcall", &me);
    if (rc != 0) {
        std::fprintf(stderr, "vek call: cannot bind: %s\n", result_text(rc).c_str());
        return 1;
    }
    rc = o.code == SEND ? mnx_send(dest, &m, &me)
         : o.code == NOTIFY ? notify_served(dest, &m, &me)
                            : mnx_sendrec(dest, &m, &me);
    mnx_close(&me);
    if (rc != 0) {
        std::printf("code %s\n", result_text(rc).c_str());
        std::fprintf(stderr, "vek call: %s refused the call: %s\n", o.words[0].c_str(), result_text(rc).c_str());
        return 1;
    }
    if (o.code == NOTIFY) {
        std::printf("code NOTIFY sent (a notification is not answered)\n");
    } else if (o.code == SEND) {
        std::printf("code SEND_ACK\n");
    } else {
        std::printf("code RECEIVE_ACK\n%s", vekcall::describe(m, view).c_str());
    }
    return 0;
}

// Ctrl-C, SIGTERM and SIGHUP end the server, which gives its slot back
// first. The main thread waits in mnx_receive, which repeats an interrupted
// wait, and only it may use its descriptor: a thread of its own waits for
// the signals and wakes the receive with notifications from a second,
// short-lived binding, until the main thread has closed.
class Stopper {
public:
    Stopper() {
        sigemptyset(&signals_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, sig);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    }
    // Starts waiting for the signals; then me's receives are woken.
    void start(int endpoint) {
        thread_ = std::thread([this, endpoint] { run(endpoint); });
    }
    bool stopping() const { return signal_.load() != 0; }
    int signal() const { return signal_.load(); }
    // The main thread has closed: the waker may end.
    void done() {
        closed_.store(true);
        if (!thread_.joinable()) return;
        if (!stopping()) pthread_kill(thread_.native_handle(), SIGTERM);  // ends its wait
        thread_.join();
    }

private:
    void run(int endpoint) {
        int sig = 0;
        sigwait(&signals_, &sig);
        if (closed_.load()) return;  // the server ended by itself
        signal_.store(sig);
        vek_proc_t waker;
        if (mnx_open("vekstop", &waker) != 0) _exit(1);  // no kernel: nobody to unbind from
        while (!closed_.load()) {
            message m;
            std::memset(&m, 0, sizeof m);
            mnx_notify(endpoint, &m, &waker);
            usleep(100 * 1000);
        }
        mnx_close(&waker);
    }

    sigset_t signals_;
    std::thread thread_;
    std::atomic<int> signal_{0};
    std::atomic<bool> closed_{false};
};

int run_serve(const Options &o) {
    if (o.words.size() != 1) return bad_usage("serve", "one NAME is needed");
    const std::string &name = o.words[0];
    Stopper stopper;  // signals held from here on
    vek_proc_t me;
    int rc = mnx_open(name.c_str(), &me);
    if (rc != 0) {
        std::fprintf(stderr, "vek serve: cannot bind as %s: %s\n", name.c_str(), result_text(rc).c_str());
        return 1;
    }
    std::printf("vek serve: bound as %.8s, endpoint %d\n", name.c_str(), me.p_endpoint);
    std::fflush(stdout);
    stopper.start(me.p_endpoint);
    while (!stopper.stopping()) {
        message m;
        if ((rc = mnx_receive(ANY, &m, &me)) != 0) {
            std::fprintf(stderr, "vek serve: receive refused: %s\n", result_text(rc).c_str());
            break;
        }
        if (stopper.stopping()) break;  // woken to stop
        std::printf("%s%s", vekcall::arrival(m).c_str(), vekcall::describe(m, o.view ? o.view : 1).c_str());
        if (o.echo && !vekcall::is_notification(m)) {
            int caller = m.m_source;
            int sent = mnx_sendnb(caller, &m, &me);
            std::printf(sent == 0 ? "answered %d\n" : "not answered: %d is not waiting (%s)\n", caller,
                        result_text(sent).c_str());
        }
        std::fflush(stdout);
    }
    int closed = mnx_close(&me);
    stopper.done();
    if (rc != 0) return 1;
    std::printf("vek serve: %s stopped by signal %d, unbound (%d)\n", name.c_str(), stopper.signal(), closed);
    return closed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const char *cmd = argc > 1 ? argv[1] : "";
    if (std::strcmp(cmd, "call") != 0 && std::strcmp(cmd, "serve") != 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    Options o;
    std::string why = parse_options(cmd, argc - 2, argv + 2, &o);
    if (!why.empty()) return bad_usage(cmd, why);
    // The call library's lines go where VEK_NOTICES and VEK_TRACE say; its
    // trace lines only with --trace or VEK_TRACE (the tool says what failed).
    int notices = -1;
    vek_log_from_environment(STDOUT_FILENO, STDERR_FILENO, 0, &notices, nullptr);
    if (!o.trace && std::getenv("VEK_TRACE") == nullptr) vek_log_set_fds(notices, -1);
    return std::strcmp(cmd, "call") == 0 ? run_call(o) : run_serve(o);
}
