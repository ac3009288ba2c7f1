// vektrace: print one decoded line per vek datagram, live on the loopback
// interface or from a capture file, with each answer's delay (-T) or a
// summary per process and code (-c); optionally save the capture (-w) and
// the exchange as a Mermaid sequence diagram.
#include <pcap/pcap.h>

#include <cerrno>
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
#include "vekpairs.h"
#include "vekpcapng.h"
#include "vek/vekminix.h"

namespace {

// Only the protocol's datagrams: the kernel's host and ports.
std::string capture_filter() {
    // VEK_HOST has to be a string literal, because it is joined to its neighbours at compile time.
    // "host" and "port" each match source or destination, so requests and answers both pass.
    return "udp and host " VEK_HOST " and (port " + std::to_string(VEK_CTRL_PORT) + " or port " +
           std::to_string(VEK_IPC_PORT) + ")";
}
constexpr int kSnapLen = 65535;
// Milliseconds, as pcap_set_timeout takes them.
constexpr int kTimeoutMs = 100;

struct Options {
    std::string iface = "lo";
    std::string file;                   // -r: read this capture instead
    std::vector<std::string> processes; // -p: names or endpoints
    std::vector<int32_t> codes;         // -e: codes
    std::string mermaid;                // --mermaid: write the diagram here
    std::string write;                  // -w: save the capture here (pcapng)
    long count = -1;                    // --count: stop after this many datagrams
    bool svg = false;
    bool latency = false;               // -T: each answer's delay
    bool lines = true;                  // off with -c: the summary only
    bool summary = false;               // -c, -C
    vektrace::TimeStyle time = vektrace::TimeStyle::Relative;  // -ttt: absolute
};

// Everything one capture needs, handed to on_frame through pcap_loop's user pointer. It lives in
// main and must outlast the loop. The trace state and the pairer carry over from one datagram to
// the next, so frames have to be fed to them in capture order.
struct Run {
    Options opt;
    vektrace::TraceState state;
    std::vector<vektrace::Event> events;  // shown events, for the diagram
    vektrace::Pairer pairs;
    vektrace::Summary summary;
    vektrace::PcapngWriter saved;
    bool save_failed = false;
    long seen = 0;
    pcap_t *pcap = nullptr;
};

// A signal handler gets no user pointer, so the handle has to be global. It is set only while the
// handle is open.
pcap_t *g_pcap = nullptr;  // for the signal handler only

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: vektrace [-i IFACE] [-r FILE] [-w FILE] [-p NAME|ENDPOINT]... [-e CODE]...\n"
                 "                [-T] [-c|-C] [-ttt] [--mermaid FILE] [--count N] [--svg FILE]\n"
                 "  -i IFACE        capture live on IFACE (default lo); needs root or CAP_NET_RAW\n"
                 "  -r FILE         read a capture file (pcap or pcapng) instead\n"
                 "  -w FILE         also save every datagram of the protocol to FILE (pcapng)\n"
                 "  -p NAME|EP      show only datagrams that involve this process\n"
                 "  -e CODE         show only datagrams with this code (name or number)\n"
                 "  -T              append to each answer the time since its request: <0.000250>\n"
                 "  -c              print no lines, only a summary per process and request code at\n"
                 "                  the end: calls, refusals by code, answer delay median/p99/max\n"
                 "  -C              the lines and the summary\n"
                 "  -ttt            give times as seconds since the epoch, not since the first datagram\n"
                 "  --mermaid FILE  write the shown exchange as a Mermaid sequence diagram\n"
                 "  --count N       stop after N datagrams of the protocol\n"
                 "  --svg FILE      explains how to render the diagram (not done here)\n");
}

// Parses the command line; exits on a usage error.
Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an option. A value that starts with '-' is accepted as it stands.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vektrace: %s needs a value\n", a.c_str());
                usage(stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        // Options that hold one value keep the last one given, while -p and -e add to their lists.
        if (a == "-i") o.iface = value();
        else if (a == "-r") o.file = value();
        else if (a == "-p") o.processes.push_back(value());
        else if (a == "-w") o.write = value();
        else if (a == "-T") o.latency = true;
        else if (a == "-c") { o.summary = true; o.lines = false; }
        else if (a == "-C") o.summary = true;
        else if (a == "-ttt") o.time = vektrace::TimeStyle::Absolute;
        else if (a == "--mermaid") o.mermaid = value();
        else if (a == "--svg") { value(); o.svg = true; }
        else if (a == "--count") o.count = std::strtol(value().c_str(), nullptr, 10);
        else if (a == "-e") {
            std::string text = value();
            // Names are matched without regard to case and numbers may be decimal or hexadecimal,
            // so "sendrec" and "0xff01" both work.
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

// True when the event passes every -p and -e given.
bool wanted(const Options &o, const vektrace::Event &e) {
    // An empty list lets everything through. Values of one option are alternatives, but the two
    // options must both hold: -p a -p b -e SENDREC shows SENDREC datagrams that involve a or b.
    bool process_ok = o.processes.empty();
    for (const std::string &who : o.processes) process_ok = process_ok || vektrace::matches_process(e, who);
    bool code_ok = o.codes.empty();
    for (int32_t c : o.codes) code_ok = code_ok || vektrace::matches_code(e, c);
    return process_ok && code_ok;
}

// Saves a frame with -w; a failed write is said once and ends the run.
void save_frame(Run &run, const pcap_pkthdr *h, const u_char *bytes) {
    // After the first failure nothing more is written, so frames still delivered before the loop
    // stops do not repeat the message.
    if (run.opt.write.empty() || run.save_failed) return;
    // caplen is the number of bytes present in the buffer and len the frame's length on the wire;
    // the span must use caplen, as reading up to len could run past a truncated frame.
    if (!run.saved.write(h->ts.tv_sec, h->ts.tv_usec, {bytes, h->caplen}, h->len)) {
        std::fprintf(stderr, "vektrace: cannot write %s: %s\n", run.opt.write.c_str(), std::strerror(errno));
        run.save_failed = true;
        // This only asks the loop to stop; the current callback still runs to its end, so the
        // frame that failed to save is still printed.
        pcap_breakloop(run.pcap);
    }
}

// One captured frame: save, decode, name, pair, filter, print.
void on_frame(u_char *user, const pcap_pkthdr *h, const u_char *bytes) {
    Run &run = *reinterpret_cast<Run *>(user);
    // Seconds and microseconds become one number: 5 s and 250000 us give 5.25.
    double t = double(h->ts.tv_sec) + double(h->ts.tv_usec) / 1e6;
    // The link type tells the parser which header precedes the IP packet, as it differs between
    // interfaces and capture files.
    auto d = vektrace::udp_datagram(pcap_datalink(run.pcap), {bytes, h->caplen}, t);
    if (!d) return;
    auto e = vektrace::trace_datagram(run.state, *d);
    if (!e) return;
    // Saving comes after decoding, so other traffic stays out of the file, and before the -p and
    // -e filter, so the file holds the whole exchange whatever is shown.
    save_frame(run, h, bytes);
    // Pairing must see each decoded datagram, also those the filter hides; otherwise a shown
    // answer could miss its hidden request and have no delay.
    vektrace::Pairer::Step step = run.pairs.step(*e);
    // Answers go to the summary before the filter is applied, requests only after it.
    if (step.answered) run.summary.answer(*e, *step.answered);
    if (wanted(run.opt, *e)) {
        if (step.request) run.summary.request(*e);
        if (run.opt.lines) {
            std::string line = vektrace::format_line(*e, run.opt.time);
            if (run.opt.latency && step.answered) line += vektrace::latency_text(step.answered->latency);
            std::printf("%s\n", line.c_str());
            // Flushed for each line so that output stays live when stdout is a pipe or a file,
            // where it would otherwise be held in a buffer.
            std::fflush(stdout);
        }
        // Events are kept only when a diagram is wanted, as the list grows with each shown
        // datagram for as long as the capture runs.
        if (!run.opt.mermaid.empty()) run.events.push_back(*e);
    }
    // Counts decoded datagrams, shown or not: with --count 3 and a -p that matches none of them,
    // the run ends after the third without printing a line.
    if (run.opt.count >= 0 && ++run.seen >= run.opt.count) pcap_breakloop(run.pcap);
}

void on_signal(int) {
    // pcap_breakloop just sets a flag, which makes it fit for a signal handler; the loop then
    // returns and main does the closing work in normal context.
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
    // pcap_create only prepares the handle. Snapshot length, timeout and immediate mode have to be
    // set before pcap_activate, which refuses later changes.
    pcap_set_snaplen(p, kSnapLen);
    pcap_set_timeout(p, kTimeoutMs);
    // Immediate mode delivers each packet as it arrives instead of waiting for a buffer to fill or
    // the timeout to pass.
    pcap_set_immediate_mode(p, 1);
    int rc = pcap_activate(p);
    // Missing permission is told apart from other errors because the user can act on it; the
    // program's own path is put into the suggested commands.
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
    // A positive result is a warning: the capture is active and the handle usable.
    if (rc > 0) std::fprintf(stderr, "vektrace: warning: %s\n", pcap_geterr(p));
    return p;
}

// Only the vek datagrams reach on_frame; a failure here is not fatal, the
// decoder ignores other traffic anyway.
void set_filter(pcap_t *p) {
    bpf_program prog;
    // The netmask matters only to tests for IPv4 broadcast addresses, which this filter does not
    // contain, so it can stay unknown.
    if (pcap_compile(p, &prog, capture_filter().c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        std::fprintf(stderr, "vektrace: filter: %s\n", pcap_geterr(p));
        return;
    }
    if (pcap_setfilter(p, &prog) != 0) std::fprintf(stderr, "vektrace: filter: %s\n", pcap_geterr(p));
    // pcap_setfilter keeps what it needs, so the compiled program is freed whether or not it was
    // installed. After a failed compile there is nothing to free, hence the early return above.
    pcap_freecode(&prog);
}

// Writes the diagram of the shown events; false after saying why not.
bool write_mermaid(const Run &run) {
    std::ofstream out(run.opt.mermaid);
    out << vektrace::mermaid_diagram(run.events);
    // Closing first flushes the buffer, so the test below also catches errors that appear only
    // then, such as a full disk.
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
    // Checked before any capture is opened, so --svg ends the run with status 2 whatever other
    // options are given.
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
    // The output file is opened only now because its link type and snapshot length come from the
    // open capture.
    if (!run.opt.write.empty() && !run.saved.open(run.opt.write, pcap_datalink(run.pcap), pcap_snapshot(run.pcap))) {
        std::fprintf(stderr, "vektrace: cannot write %s: %s\n", run.opt.write.c_str(), std::strerror(errno));
        pcap_close(run.pcap);
        return 1;
    }
    // The handle is published before the handlers are installed, so a signal finds it as soon as
    // they are active.
    g_pcap = run.pcap;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (run.opt.file.empty())
        std::fprintf(stderr, "vektrace: listening on %s (%s)\n", run.opt.iface.c_str(), capture_filter().c_str());
    // With -1 the loop runs until a file ends, an error occurs or pcap_breakloop is called. A
    // break returns a code other than PCAP_ERROR, so Ctrl-C and --count still lead to the summary,
    // the diagram and exit status 0.
    int rc = pcap_loop(run.pcap, -1, on_frame, reinterpret_cast<u_char *>(&run));
    if (rc == PCAP_ERROR) std::fprintf(stderr, "vektrace: %s\n", pcap_geterr(run.pcap));
    // Cleared before the close, so that a late signal does not reach a freed handle.
    g_pcap = nullptr;
    pcap_close(run.pcap);
    if (run.opt.summary) std::printf("%s", run.summary.table().c_str());
    bool ok = run.opt.mermaid.empty() || write_mermaid(run);
    // The file is closed even after a failed write, but an error here is reported only if
    // save_frame has not already reported one.
    if (!run.opt.write.empty() && !run.saved.close() && !run.save_failed) {
        std::fprintf(stderr, "vektrace: cannot write %s: %s\n", run.opt.write.c_str(), std::strerror(errno));
        ok = false;
    }
    return rc == PCAP_ERROR || !ok || run.save_failed ? 1 : 0;
}
