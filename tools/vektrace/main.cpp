// vektrace: print one decoded line per vek datagram, live on the loopback
// interface or from a capture file, and optionally the exchange as a Mermaid
// sequence diagram.
#include <pcap/pcap.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vekdecode.h"
#include "vekflow.h"
#include "vekmermaid.h"
#include "vekpacket.h"

namespace {

constexpr const char *kFilter = "udp and host 127.0.0.222 and (port 8000 or port 8001)";
constexpr int kSnapLen = 65535;
constexpr int kTimeoutMs = 100;

struct Options {
    std::string iface = "lo";
    std::string file;                   // -r: read this capture instead
    std::vector<std::string> processes; // -p: names or endpoints
    std::vector<int32_t> codes;         // -c: codes
    std::string mermaid;                // --mermaid: write the diagram here
    long count = -1;                    // --count: stop after this many datagrams
    bool svg = false;
};

struct Run {
    Options opt;
    vektrace::TraceState state;
    std::vector<vektrace::Event> events;  // shown events, for the diagram
    long seen = 0;
    pcap_t *pcap = nullptr;
};

pcap_t *g_pcap = nullptr;  // for the signal handler only

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: vektrace [-i IFACE] [-r FILE] [-p NAME|ENDPOINT]... [-c CODE]...\n"
                 "                [--mermaid FILE] [--count N] [--svg FILE]\n"
                 "  -i IFACE        capture live on IFACE (default lo); needs root or CAP_NET_RAW\n"
                 "  -r FILE         read a capture file instead\n"
                 "  -p NAME|EP      show only datagrams that involve this process\n"
                 "  -c CODE         show only datagrams with this code (name or number)\n"
                 "  --mermaid FILE  write the shown exchange as a Mermaid sequence diagram\n"
                 "  --count N       stop after N datagrams of the protocol\n"
                 "  --svg FILE      explains how to render the diagram (not done here)\n");
}

// Parses the command line; exits on a usage error.
Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vektrace: %s needs a value\n", a.c_str());
                usage(stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-i") o.iface = value();
        else if (a == "-r") o.file = value();
        else if (a == "-p") o.processes.push_back(value());
        else if (a == "--mermaid") o.mermaid = value();
        else if (a == "--svg") { value(); o.svg = true; }
        else if (a == "--count") o.count = std::strtol(value().c_str(), nullptr, 10);
        else if (a == "-c") {
            std::string text = value();
            std::optional<int32_t> code = vektrace::code_from_text(text);
            if (!code) {
                std::fprintf(stderr, "vektrace: unknown code %s\n", text.c_str());
                std::exit(2);
            }
            o.codes.push_back(*code);
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "vektrace: unknown option %s\n", a.c_str());
            usage(stderr);
            std::exit(2);
        }
    }
    return o;
}

// True when the event passes every -p and -c given.
bool wanted(const Options &o, const vektrace::Event &e) {
    bool process_ok = o.processes.empty();
    for (const std::string &who : o.processes) process_ok = process_ok || vektrace::matches_process(e, who);
    bool code_ok = o.codes.empty();
    for (int32_t c : o.codes) code_ok = code_ok || vektrace::matches_code(e, c);
    return process_ok && code_ok;
}

// One captured frame: decode, name, filter, print.
void on_frame(u_char *user, const pcap_pkthdr *h, const u_char *bytes) {
    Run &run = *reinterpret_cast<Run *>(user);
    double t = double(h->ts.tv_sec) + double(h->ts.tv_usec) / 1e6;
    auto d = vektrace::udp_datagram(pcap_datalink(run.pcap), {bytes, h->caplen}, t);
    if (!d) return;
    auto e = vektrace::trace_datagram(run.state, *d);
    if (!e) return;
    if (wanted(run.opt, *e)) {
        std::printf("%s\n", vektrace::format_line(*e).c_str());
        std::fflush(stdout);
        if (!run.opt.mermaid.empty()) run.events.push_back(*e);
    }
    if (run.opt.count >= 0 && ++run.seen >= run.opt.count) pcap_breakloop(run.pcap);
}

void on_signal(int) {
    if (g_pcap) pcap_breakloop(g_pcap);
}

// A live capture on the interface, activated; nullptr after saying why not.
pcap_t *open_live(const std::string &iface, const char *self) {
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p = pcap_create(iface.c_str(), err);
    if (!p) {
        std::fprintf(stderr, "vektrace: %s\n", err);
        return nullptr;
    }
    pcap_set_snaplen(p, kSnapLen);
    pcap_set_timeout(p, kTimeoutMs);
    pcap_set_immediate_mode(p, 1);
    int rc = pcap_activate(p);
    if (rc == PCAP_ERROR_PERM_DENIED || rc == PCAP_ERROR_PROMISC_PERM_DENIED) {
        std::fprintf(stderr,
                     "vektrace: no permission to capture on %s: live capture needs root or the "
                     "CAP_NET_RAW capability.\n"
                     "  run it as root:   sudo %s\n"
                     "  or grant it once: sudo setcap cap_net_raw,cap_net_admin=eip %s\n"
                     "  or read a saved capture with -r FILE\n",
                     iface.c_str(), self, self);
        pcap_close(p);
        return nullptr;
    }
    if (rc < 0) {
        std::fprintf(stderr, "vektrace: cannot capture on %s: %s\n", iface.c_str(), pcap_geterr(p));
        pcap_close(p);
        return nullptr;
    }
    if (rc > 0) std::fprintf(stderr, "vektrace: warning: %s\n", pcap_geterr(p));
    return p;
}

// Only the vek datagrams reach on_frame; a failure here is not fatal, the
// decoder ignores other traffic anyway.
void set_filter(pcap_t *p) {
    bpf_program prog;
    if (pcap_compile(p, &prog, kFilter, 1, PCAP_NETMASK_UNKNOWN) != 0) {
        std::fprintf(stderr, "vektrace: filter: %s\n", pcap_geterr(p));
        return;
    }
    if (pcap_setfilter(p, &prog) != 0) std::fprintf(stderr, "vektrace: filter: %s\n", pcap_geterr(p));
    pcap_freecode(&prog);
}

// Writes the diagram of the shown events; false after saying why not.
bool write_mermaid(const Run &run) {
    std::ofstream out(run.opt.mermaid);
    out << vektrace::mermaid_diagram(run.events);
    out.close();
    if (!out) {
        std::fprintf(stderr, "vektrace: cannot write %s: %s\n", run.opt.mermaid.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void explain_svg() {
    std::fprintf(stderr,
                 "vektrace: --svg is not available: no Debian package renders Mermaid diagrams.\n"
                 "  Write the diagram with --mermaid FILE.mmd, then render it elsewhere, for example:\n"
                 "  - with the Mermaid command-line renderer from npm (@mermaid-js/mermaid-cli), on a machine\n"
                 "    with a browser it can drive:  mmdc -i FILE.mmd -o FILE.svg\n"
                 "  - or paste FILE.mmd into a ```mermaid block of a Markdown file on a site that draws Mermaid.\n");
}

}  // namespace

int main(int argc, char **argv) {
    Run run;
    run.opt = parse_options(argc, argv);
    if (run.opt.svg) {
        explain_svg();
        return 2;
    }
    char err[PCAP_ERRBUF_SIZE] = "";
    if (!run.opt.file.empty()) {
        run.pcap = pcap_open_offline(run.opt.file.c_str(), err);
        if (!run.pcap) {
            std::fprintf(stderr, "vektrace: %s\n", err);
            return 1;
        }
    } else {
        run.pcap = open_live(run.opt.iface, argv[0]);
        if (!run.pcap) return 1;
    }
    set_filter(run.pcap);
    g_pcap = run.pcap;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (run.opt.file.empty()) std::fprintf(stderr, "vektrace: listening on %s (%s)\n", run.opt.iface.c_str(), kFilter);
    int rc = pcap_loop(run.pcap, -1, on_frame, reinterpret_cast<u_char *>(&run));
    if (rc == PCAP_ERROR) std::fprintf(stderr, "vektrace: %s\n", pcap_geterr(run.pcap));
    g_pcap = nullptr;
    pcap_close(run.pcap);
    bool ok = run.opt.mermaid.empty() || write_mermaid(run);
    return rc == PCAP_ERROR || !ok ? 1 : 0;
}
