// Traces in words and as diagrams. The datagrams of a replayed trace are fed
// to vektrace's own decoder, as if captured on the loopback interface (the
// binds first, so that it learns every process's name), so the steps read
// exactly as `vektrace` would print that exchange.
#include "report.h"

#include <arpa/inet.h>

#include "vekflow.h"
#include "vekmermaid.h"
#include "world.h"

namespace vekexplore {

namespace {

// Follows the replay's datagrams through vektrace's decoder.
class Tracer {
public:
    explicit Tracer(const Replay &r)
    {
        for (const Wire &w : r.setup)
            event(w);
    }

    std::optional<vektrace::Event> event(const Wire &w)
    {
        if (w.proc < 0)
            return std::nullopt;
        vektrace::Address proc{ntohl(htonl(INADDR_LOOPBACK)), proc_port(w.proc, w.ipc)};
        vektrace::Address kernel{kernel_ip_, uint16_t(w.ipc ? VEK_IPC_PORT : VEK_CTRL_PORT)};
        vektrace::Datagram d;
        d.time = double(clock_++) / 1e6;  // in order, a microsecond apart
        d.src = w.to_kernel ? proc : kernel;
        d.dst = w.to_kernel ? kernel : proc;
        d.payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&w.msg), sizeof w.msg);
        return vektrace::trace_datagram(state_, d);
    }

private:
    vektrace::TraceState state_;
    uint32_t kernel_ip_ = ntohl(inet_addr(VEK_HOST));
    long clock_ = 0;
};

}  // namespace

std::string trace_text(const Scenario &s, const Replay &r)
{
    Tracer tracer(r);
    std::string out;
    int n = 0;
    for (const StepRecord &step : r.steps) {
        const Process &p = s.procs[size_t(step.proc)];
        out += "  " + std::to_string(++n) + ". " + p.name + ": " + op_text(s, step.op) + "  (" +
               s.file + ":" + std::to_string(step.op.line) + ")\n";
        for (const Wire &w : step.wire) {
            auto e = tracer.event(w);
            if (!e)
                continue;
            out += "       " + (e->to_kernel ? e->process + " → kernel" : "kernel → " + e->process) +
                   ": " + e->text + "\n";
        }
        if (!step.after.empty())
            out += "       " + p.name + " " + step.after + "\n";
    }
    return out;
}

std::string trace_mermaid(const Replay &r)
{
    Tracer tracer(r);
    std::vector<vektrace::Event> events;
    for (const StepRecord &step : r.steps)
        for (const Wire &w : step.wire)
            if (auto e = tracer.event(w))
                events.push_back(*e);
    return vektrace::mermaid_diagram(events);
}

}  // namespace vekexplore
