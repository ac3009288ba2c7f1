// Live capture for vekweb (libpcap), or its absence explained.
#include "webcapture.h"

#include <chrono>
#include <string>
#include <thread>

#ifdef VEKWEB_PCAP
#include <pcap/pcap.h>

#include "vek/vekminix.h"
#include "vekpacket.h"
#endif

namespace vekweb {

#ifdef VEKWEB_PCAP
namespace {

// The kernel's datagrams, both ways: its host and ports from the protocol table.
std::string capture_filter()
{
    // The parentheses matter: in pcap filters "and" and "or" bind equally from the left, so
    // without them any packet on the last port would match.
    return std::string("udp and host ") + VEK_HOST + " and (port " + std::to_string(VEK_CTRL_PORT) +
           " or port " + std::to_string(VEK_IPC_PORT) + ")";
}

// An active capture on lo with the kernel's filter; nullptr with *why set.
pcap_t *open_capture(const char *self, std::string *why)
{
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p = pcap_create("lo", err);
    if (p == nullptr) {
        *why = err;
        return nullptr;
    }
    // These options take effect only between pcap_create and pcap_activate. Immediate mode hands
    // over each packet as it arrives instead of letting a buffer fill.
    pcap_set_snaplen(p, 65535);
    pcap_set_timeout(p, 100);
    pcap_set_immediate_mode(p, 1);
    // A positive result is a warning and the capture works, so only negative ones count as failure
    // below.
    int rc = pcap_activate(p);
    if (rc == PCAP_ERROR_PERM_DENIED || rc == PCAP_ERROR_PROMISC_PERM_DENIED) {
        *why = std::string("No message flow: capturing the kernel's datagrams needs root or the "
                           "CAP_NET_RAW capability (run vekweb as root, or grant it once: sudo setcap "
                           "cap_net_raw,cap_net_admin=eip ") + self + "). The table and the wait-for "
                           "graph above need neither.";
    } else if (rc < 0) {
        *why = std::string("No message flow: cannot capture on lo: ") + pcap_geterr(p);
    }
    // Zeroed because pcap_freecode below also runs when activation failed and nothing was
    // compiled.
    bpf_program prog{};
    if (rc >= 0 && (pcap_compile(p, &prog, capture_filter().c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
                    pcap_setfilter(p, &prog) != 0)) {
        *why = std::string("No message flow: capture filter: ") + pcap_geterr(p);
        rc = -1;
    }
    pcap_freecode(&prog);
    // The handle is closed only now, since pcap_geterr returns text stored inside it, which *why
    // has copied by this point.
    if (rc < 0) {
        pcap_close(p);
        return nullptr;
    }
    return p;
}

// Runs on the capture thread until libpcap reports an error, then leaves the reason in the flow.
void capture_loop(pcap_t *p, Flow &flow)
{
    int link = pcap_datalink(p);
    for (;;) {
        pcap_pkthdr *h = nullptr;
        const u_char *bytes = nullptr;
        int rc = pcap_next_ex(p, &h, &bytes);
        if (rc < 0) {
            flow.set_unavailable(std::string("The capture stopped: ") + pcap_geterr(p));
            return;
        }
        // Zero means the timeout passed without a packet, so h and bytes hold nothing to decode.
        if (rc == 0)
            continue;
        double t = double(h->ts.tv_sec) + double(h->ts.tv_usec) / 1e6;
        // The length is caplen, the bytes really captured, not the packet's length on the wire.
        auto d = vektrace::udp_datagram(link, {bytes, h->caplen}, t);
        if (!d)
            continue;
        std::optional<vektrace::Event> e;
        {
            // The lock covers only the decoding, which works on the flow's shared state; it is
            // released before flow.add is called.
            std::lock_guard<std::mutex> lock(flow.mutex());
            e = vektrace::trace_datagram(flow.state(), *d);
        }
        if (e)
            flow.add(*e);
    }
}

}  // namespace

// Opening happens in the caller's thread, so a refusal is recorded before this returns. The
// detached thread keeps a reference to flow, which must therefore outlive it.
void start_capture(Flow &flow, const char *self)
{
    std::string why;
    pcap_t *p = open_capture(self, &why);
    if (p == nullptr) {
        flow.set_unavailable(why);
        return;
    }
    // Set before the thread starts, so the start time is in place before the first event is added.
    flow.set_since(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::thread([p, &flow] { capture_loop(p, flow); }).detach();
}

#else

void start_capture(Flow &flow, const char *)
{
    flow.set_unavailable("No message flow: this vekweb was built without libpcap "
                         "(install libpcap-dev and rebuild).");
}

#endif

}  // namespace vekweb
