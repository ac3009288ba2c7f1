// Traces in words and as diagrams. The datagrams of a replayed trace are fed
// to vektrace's own decoder, as if captured on the loopback interface (the
// binds first, so that it learns every process's name), so the steps read
// exactly as `vektrace` would print that exchange.
#include "report.h"

#include <arpa/inet.h>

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

std::vector<std::vector<vektrace::Event>> step_events(const Replay &r)
{
    Tracer tracer(r);
    std::vector<std::vector<vektrace::Event>> out;
    for (const StepRecord &step : r.steps) {
        out.emplace_back();
        for (const Wire &w : step.wire)
            if (auto e = tracer.event(w))
                out.back().push_back(*e);
    }
    return out;
}

std::string step_title(const Scenario &s, const StepRecord &step)
{
    return s.procs[size_t(step.proc)].name + ": " + op_text(s, step.op) + "  (" + s.file + ":" +
           std::to_string(step.op.line) + ")";
}

std::string trace_text(const Scenario &s, const Replay &r)
{
    std::vector<std::vector<vektrace::Event>> events = step_events(r);
    std::string out;
    for (size_t n = 0; n < r.steps.size(); n++) {
        const StepRecord &step = r.steps[n];
        out += "  " + std::to_string(n + 1) + ". " + step_title(s, step) + "\n";
        for (const vektrace::Event &e : events[n])
            out += "       " + (e.to_kernel ? e.process + " → kernel" : "kernel → " + e.process) +
                   ": " + e.text + "\n";
        if (!step.after.empty())
            out += "       " + s.procs[size_t(step.proc)].name + " " + step.after + "\n";
    }
    return out;
}

std::string trace_mermaid(const Replay &r)
{
    std::vector<vektrace::Event> events;
    for (const std::vector<vektrace::Event> &step : step_events(r))
        events.insert(events.end(), step.begin(), step.end());
    return vektrace::mermaid_diagram(events);
}

}  // namespace vekexplore
