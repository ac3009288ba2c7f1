// One signal's state under the runtime, and the one transition function that
// moves it: the program's signal() and sigaction(), a delivery, start-up and
// VEK_SIGNALS=all are all events of it. Pure: the caller puts Linux's action
// and mnx_sa in step with the state it returns.
#pragma once

#include <stdint.h>

namespace vekrt {

// Who acts on the signal when it comes.
enum class Disposition : uint8_t {
    not_routed,       // before start-up routed it (no kernel, say): Linux's own action
    runtime_default,  // the dispatcher, no handler of the program's: the runtime's default action
    handler,          // the dispatcher, calling the program's handler recorded in mnx_sa
    ignored,          // Linux ignores it (SIG_IGN in force, the program's or from its start)
    linux_default,    // Linux's default in force (the host refused the dispatcher, or the
                      // program had replaced it and then asked for SIG_DFL)
    programs_own,     // an action the program set with sigaction: the dispatcher is out of the way
};

struct SignalState {
    Disposition disposition = Disposition::not_routed;
    // A registered handler is called (SIGINT's and SIGFPE's; every one under
    // VEK_SIGNALS=all); otherwise the dispatcher says it is not implemented.
    bool calls_handler = false;
};

enum class SignalEvent : uint8_t {
    routed,              // start-up installed the dispatcher
    routed_ignored,      // start-up found the signal ignored and left it so
    refused_by_host,     // start-up could not install the dispatcher
    handler_callable,    // its registered handler is called: SIGINT's and SIGFPE's from
                         // the start, every signal's under VEK_SIGNALS=all
    signal_handler,      // signal(sig, handler)
    signal_ignore,       // signal(sig, SIG_IGN)
    signal_default,      // signal(sig, SIG_DFL)
    sigaction_handler,   // seen: the program's own sigaction put a handler in force
    sigaction_ignore,    // seen: ... SIG_IGN
    sigaction_default,   // seen: ... SIG_DFL
    delivered,           // the dispatcher took the signal
};

// What the dispatcher does with a delivered signal.
enum class Delivery : uint8_t { none, runtime_default, call_handler, not_implemented };

struct SignalStep {
    SignalState next;
    Delivery delivery = Delivery::none;
};

// The state after event, and for a delivery what the dispatcher does.
constexpr SignalStep signal_transition(SignalState now, SignalEvent event) {
    using D = Disposition;
    SignalState next = now;
    switch (event) {
    case SignalEvent::routed: next.disposition = D::runtime_default; break;
    case SignalEvent::routed_ignored: next.disposition = D::ignored; break;
    case SignalEvent::refused_by_host: next.disposition = D::linux_default; break;
    case SignalEvent::handler_callable: next.calls_handler = true; break;
    case SignalEvent::signal_handler: next.disposition = D::handler; break;
    case SignalEvent::signal_ignore: next.disposition = D::ignored; break;
    case SignalEvent::signal_default:
        // Where the program had replaced the dispatcher, SIG_DFL is Linux's
        // default; everywhere else the runtime's.
        next.disposition = now.disposition == D::programs_own ? D::linux_default : D::runtime_default;
        break;
    case SignalEvent::sigaction_handler: next.disposition = D::programs_own; break;
    case SignalEvent::sigaction_ignore: next.disposition = D::ignored; break;
    case SignalEvent::sigaction_default: next.disposition = D::linux_default; break;
    case SignalEvent::delivered:
        if (now.disposition == D::handler)
            return {now, now.calls_handler ? Delivery::call_handler : Delivery::not_implemented};
        return {now, Delivery::runtime_default};
    }
    return {next, Delivery::none};
}

// True when the dispatcher is the Linux action of a signal in this state.
constexpr bool dispatcher_in_front(Disposition d) {
    return d == Disposition::runtime_default || d == Disposition::handler;
}

}  // namespace vekrt
