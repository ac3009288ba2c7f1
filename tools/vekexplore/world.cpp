// The scenario's processes in the kernel's table, and one step of one of
// them. Every request goes through the handler the kernel's IPC thread
// dispatches to (or, for an exit, the control channel's unbind); the
// answers it owes are read, not sent, and delivered here to the processes
// they are addressed to.
#include "world.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <stdexcept>

#include "vekdecode.h"
#include "vekstatus.h"
#include "vekstatus_client.h"
#include "vekwaitfor.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

namespace vekexplore {

namespace {

// The sequence numbers every state is put back with: the kernel expects
// each process's next request to carry kNextSeq, and a blocked process's
// answer carries the number of the request it waits on, kPendingSeq. Which
// numbers they are does not change what the kernel does, so the states do
// not keep them (a loop would otherwise never come back to a state).
constexpr uint32_t kPendingSeq = 1;
constexpr uint32_t kNextSeq = 2;

// Fake descriptors for the answers' socket fields: nothing is ever sent.
constexpr int kIpcSocket = 7;
constexpr int kCtrlSocket = 6;
// Each process's two sockets, as the kernel records them.
constexpr uint16_t kFirstPort = 41000;

// Port and address are stored in network byte order, the form the kernel's handlers and
// vek_same_addr compare.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A reply is a sendnb to the last sender, so both make the same request. Loop yields 0 but is not
// asked for: advance replaces it with a jump to the start.
int request_code(OpKind k)
{
    switch (k) {
    case OpKind::Send: return SEND;
    case OpKind::SendNb:
    case OpKind::Reply: return SENDNB;
    case OpKind::Receive: return RECEIVE;
    case OpKind::SendRec: return SENDREC;
    case OpKind::Notify: return NOTIFY;
    case OpKind::Exit: return UNBIND;
    case OpKind::Loop: break;
    }
    return 0;
}

// The code that completes each operation (0: none, a notify).
int answer_code(OpKind k)
{
    switch (k) {
    case OpKind::Send:
    case OpKind::SendNb:
    case OpKind::Reply: return SEND_ACK;
    case OpKind::Receive:
    case OpKind::SendRec: return RECEIVE_ACK;
    case OpKind::Exit: return UNBIND_ACK;
    default: return 0;
    }
}

// The name with the number in parentheses, or just the number in parentheses when the decoder has
// no name for it.
std::string code_text(int32_t code)
{
    const char *name = vektrace::code_name(code);
    return (name ? std::string(name) + " (" : "(") + std::to_string(code) + ")";
}

// Compares the whole union, whichever member a message would use.
bool body_is_zero(const message &m)
{
    static const decltype(m.m_u) zero{};
    return std::memcmp(&m.m_u, &zero, sizeof zero) == 0;
}

}  // namespace

// Two ports per process, control first: process 0 has 41000 and 41001, process 1 has 41002 and
// 41003. The trace report builds its addresses from the same function, so its decoder sees the
// ports that were bound.
uint16_t proc_port(int i, bool ipc) { return uint16_t(kFirstPort + 2 * i + (ipc ? 1 : 0)); }

World::World(const Scenario &s, const Options &o) : s_(s), o_(o)
{
    // The kernel's lines would be a few per request: none while exploring.
    vek_log_set_fds(-1, -1);
    release_all_slots();  // nothing of an earlier world's bindings stays
    std::lock_guard<std::mutex> lock(kernel_mutex);
    ipcs_ipc.socket = kIpcSocket;
    bind_all();
    std::string why;
    // bind_all left only placeholders in recs_; this reads the table's real values, so that recs()
    // is the state the exploration starts from.
    if (!capture(&why))
        throw std::runtime_error(why);
}

// Gives the process its log output back, which the constructor switched off.
World::~World() { vek_log_set_fds(STDOUT_FILENO, STDERR_FILENO); }

// Both halves of each process's bind, served by the kernel's own handlers,
// in the order the processes are declared.
void World::bind_all()
{
    // The vectors filled here grow together: index i means the scenario's process i in each of
    // them, and the rest of the class depends on that.
    for (size_t i = 0; i < s_.procs.size(); i++) {
        ctrl_.push_back(loopback(proc_port(int(i), false)));
        ipc_.push_back(loopback(proc_port(int(i), true)));
        ipc_t req{};
        req.socket = kCtrlSocket;
        req.addr = ctrl_[i];
        req.vekmsg.code = BIND;
        req.vekmsg.spid = int(1000 + i);
        // A name of full length fills the field and leaves no terminator, so readers must stop at
        // VEK_NAME_LEN.
        std::strncpy(req.vekmsg.mnxmsg.m_u.m_m3.m3ca1, s_.procs[i].name.c_str(), VEK_NAME_LEN);
        setup_.push_back(Wire{true, false, int(i), req.vekmsg});
        replies_t out = do_bind(&req);
        if (out.count != 1 || out.item[0].msg.code != BIND_ACK)
            throw std::runtime_error("the kernel refused to bind " + s_.procs[i].name);
        setup_.push_back(Wire{false, false, int(i), out.item[0].msg});
        // The kernel chooses slot and endpoint. They are kept from the acknowledgement, because
        // later requests, and the search for whom an answer concerns, go by them.
        p_nr_.push_back(out.item[0].msg.p_nr);
        endpoint_.push_back(out.item[0].msg.p_endpoint);
        slot_.push_back(proc_addr(p_nr_.back()));
        req.socket = kIpcSocket;
        // The second half comes from the IPC address, which ties that socket to the slot just
        // bound. It carries the sequence number the slot expects, read from the slot itself.
        req.addr = ipc_[i];
        req.vekmsg.p_nr = p_nr_.back();
        req.vekmsg.p_endpoint = endpoint_.back();
        req.vekmsg.seq = slot_.back()->pseq;
        setup_.push_back(Wire{true, true, int(i), req.vekmsg});
        out = ipc_bind(&req);
        if (out.count != 1 || out.item[0].msg.code != BIND_ACK)
            throw std::runtime_error("the kernel refused the IPC bind of " + s_.procs[i].name);
        setup_.push_back(Wire{false, true, int(i), out.item[0].msg});
        // Each process starts Ready at its first operation; capture overwrites the fields that
        // mirror the slot.
        recs_.push_back(ProcRec{0, Ready, -1, 0, 0, 0, 0, 0, -1, -1, 0});
        sent_seq_.push_back(0);
    }
}

std::string World::label(int i) const
{
    return s_.procs[size_t(i)].name + "(" + std::to_string(p_nr_[size_t(i)]) + ")";
}

// Matches either socket, since an unbind is answered on the control one and the rest on the IPC
// one; -1 for an address no process has.
int World::proc_of(const sockaddr_in &to) const
{
    for (size_t i = 0; i < ipc_.size(); i++)
        if (vek_same_addr(&to, &ipc_[i]) || vek_same_addr(&to, &ctrl_[i]))
            return int(i);
    return -1;
}

int World::proc_of_endpoint(int endpoint) const
{
    for (size_t i = 0; i < endpoint_.size(); i++)
        if (endpoint_[i] == endpoint)
            return int(i);
    return -1;
}

int World::index_of_slot(const kproc_t *rp) const
{
    for (size_t i = 0; i < slot_.size(); i++)
        if (slot_[i] == rp)
            return int(i);
    return -1;
}

// Writes a stored state back into the kernel's slots and makes it the current one. state must
// point to one record per process. The table is shared by all steps, so this has to come before
// each step taken from a stored state.
void World::restore(const ProcRec *state)
{
    for (size_t i = 0; i < recs_.size(); i++) {
        const ProcRec &r = state[i];
        kproc_t *rp = slot_[i];
        rp->p_rts_flags = r.flags;
        rp->p_getfrom_e = r.getfrom;
        rp->p_sendto_e = r.sendto;
        // A state keeps only the message's source and type; the body is zero, which capture
        // checks.
        rp->p_message = message{};
        rp->p_message.m_source = r.msg_source;
        rp->p_message.m_type = r.msg_type;
        // Links are stored as process indexes, -1 for none, because pointers would tell nothing
        // when states are compared.
        rp->p_senders = r.head < 0 ? nullptr : slot_[size_t(r.head)];
        rp->p_next_sender = r.next < 0 ? nullptr : slot_[size_t(r.next)];
        rp->p_notify_pending.reset();
        // Bit j stands for the scenario's process j, while the kernel's map is indexed by slot
        // number plus NR_TASKS. A pending of 5 sets the bits of processes 0 and 2.
        for (size_t j = 0; j < recs_.size(); j++)
            if (r.pending & (1u << j))
                rp->p_notify_pending.set(size_t(p_nr_[j] + NR_TASKS));
        // The exploration gives equal situations equal numbers; a replay leaves them as the
        // handlers set them, so that its datagrams show a real sequence.
        if (!real_seq_) {
            rp->kseq = kPendingSeq;
            rp->pseq = kNextSeq;
        }
        recs_[i] = r;
    }
}

// The reverse of restore: reads the slots into recs_. StateStore compares these records byte for
// byte, so whatever the table holds that has no field here is reported, not dropped; otherwise two
// different tables could count as one state. The pc, run and last fields are not in the table and
// stay as step and complete set them.
bool World::capture(std::string *why)
{
    for (size_t i = 0; i < recs_.size(); i++) {
        ProcRec &r = recs_[i];
        const kproc_t *rp = slot_[i];
        r.flags = rp->p_rts_flags;
        r.getfrom = rp->p_getfrom_e;
        r.sendto = rp->p_sendto_e;
        r.msg_source = rp->p_message.m_source;
        r.msg_type = rp->p_message.m_type;
        r.head = int8_t(rp->p_senders ? index_of_slot(rp->p_senders) : -1);
        r.next = int8_t(rp->p_next_sender ? index_of_slot(rp->p_next_sender) : -1);
        // -1 also stands for a null link, so the pointer is tested along with the index.
        if ((rp->p_senders && r.head < 0) || (rp->p_next_sender && r.next < 0)) {
            *why = label(int(i)) + " is linked to a slot outside the scenario";
            return false;
        }
        if (!body_is_zero(rp->p_message)) {
            *why = label(int(i)) + " holds a pending message that no request carried";
            return false;
        }
        r.pending = 0;
        for (size_t j = 0; j < recs_.size(); j++)
            if (rp->p_notify_pending.test(size_t(p_nr_[j] + NR_TASKS)))
                r.pending = uint16_t(r.pending | (1u << j));
        // Two known bits against a count of three means that the third belongs to a slot outside
        // the scenario.
        if (size_t(std::popcount(r.pending)) != rp->p_notify_pending.count()) {
            *why = label(int(i)) + " holds a notification from outside the scenario";
            return false;
        }
    }
    return true;
}

// Describes the operation pc stands on, so a note has to be worded before advance moves it.
std::string World::where(int i) const
{
    const Process &p = s_.procs[size_t(i)];
    const Op &op = p.ops[recs_[size_t(i)].pc];
    return "'" + op_text(s_, op) + "' (" + s_.file + ":" + std::to_string(op.line) + ")";
}

// In "receive, reply, loop" pc goes from 0 to 1, then to 2, which is the loop, and so back to 0.
// It therefore does not rest on a loop. An exit is not advanced past: complete marks the process
// Done.
void World::advance(int i)
{
    ProcRec &r = recs_[size_t(i)];
    const std::vector<Op> &ops = s_.procs[size_t(i)].ops;
    r.pc++;
    if (ops[r.pc].kind == OpKind::Loop)
        r.pc = 0;
    r.run = Ready;
}

// Process i's pending operation meets its answer m (caller: the process
// whose request this step serves).
void World::complete(int i, int caller, const vek_msg_t &m, std::vector<StepNote> &notes)
{
    ProcRec &r = recs_[size_t(i)];
    const Op &op = s_.procs[size_t(i)].ops[r.pc];
    // Only the caller may be answered without having been Blocked, as its request is being served
    // in this very step.
    if (i != caller && r.run != Blocked) {
        notes.push_back({FindingKind::KernelBug, "the kernel sent " + code_text(m.code) + " to " +
                                                     label(i) + ", which waited for nothing"});
        return;
    }
    // While exploring, the caller has just sent number 2, and a process that blocked in an earlier
    // step was restored as waiting on number 1. A replay compares with the number really sent.
    uint32_t want_seq = real_seq_ ? sent_seq_[size_t(i)] : i == caller ? kNextSeq : kPendingSeq;
    // step gives an unbind no sequence number, so there is none to compare.
    if (op.kind != OpKind::Exit && m.seq != want_seq) {
        notes.push_back({FindingKind::KernelBug,
                         "the answer to " + label(i) + " carries seq " + std::to_string(m.seq) +
                             ", its request was " + std::to_string(want_seq)});
        return;
    }
    if (m.code < 0) {
        bool nb = op.kind == OpKind::SendNb || op.kind == OpKind::Reply;
        // A nonblocking send that finds nobody is a finding but not a refusal: the script goes on,
        // and later states are still explored.
        if (nb && m.code == ENOTREADY) {
            int to = proc_of_endpoint(m.srcdst);
            notes.push_back({FindingKind::LostSendNb,
                             label(i) + ": " + where(i) + " found " +
                                 (to >= 0 ? label(to) : std::to_string(m.srcdst)) +
                                 " not waiting: the message is lost"});
            advance(i);
            return;
        }
        // Tells a partner that has ended from other refusals by its freed slot. Such an answer can
        // reach a process that was already waiting when its partner's exit was served.
        int gone = proc_of_endpoint(m.srcdst);
        bool partner_gone = gone >= 0 && gone != i && slot_is_free(slot_[size_t(gone)]);
        notes.push_back({FindingKind::Refused,
                         label(i) + ": " + where(i) + " refused " + code_text(m.code) +
                             (partner_gone ? ": " + label(gone) + " has ended" : "")});
        // A stopped process makes no more requests but is not unbound, so others can still end up
        // waiting for it.
        r.run = Stopped;
        return;
    }
    if (m.code != answer_code(op.kind)) {
        notes.push_back({FindingKind::KernelBug, label(i) + " got " + code_text(m.code) +
                                                     " while in " + where(i)});
        return;
    }
    int from = proc_of_endpoint(m.mnxmsg.m_source);
    if (op.kind == OpKind::Receive) {
        if (from < 0) {
            notes.push_back({FindingKind::KernelBug, label(i) + " received a message from " +
                                                         std::to_string(m.mnxmsg.m_source) +
                                                         ", which is nobody"});
            return;
        }
        // The sender is remembered for a later reply, which has no partner of its own.
        r.last = int8_t(from);
    }
    // Both receive and sendrec end in RECEIVE_ACK, so the code alone does not show that the answer
    // came from the partner asked.
    if (op.kind == OpKind::SendRec && from != op.partner) {
        notes.push_back({FindingKind::KernelBug, label(i) + "'s sendrec was answered by " +
                                                     std::to_string(m.mnxmsg.m_source) +
                                                     ", not by its partner"});
        return;
    }
    if (op.kind == OpKind::Exit) {
        r.run = Done;
        return;
    }
    advance(i);
}

// Serves process i's current operation. Process i must be Ready, and table and recs_ must agree,
// as after restore. Pc and run are updated here for everyone the request concerns; the fields that
// mirror the table are stale until capture is called.
std::vector<StepNote> World::step(int i, std::vector<Wire> *wire)
{
    std::lock_guard<std::mutex> lock(kernel_mutex);
    std::vector<StepNote> notes;
    ProcRec &r = recs_[size_t(i)];
    const Op op = s_.procs[size_t(i)].ops[r.pc];
    ipc_t req{};
    vek_msg_t &m = req.vekmsg;
    m.code = request_code(op.kind);
    m.spid = int(1000 + i);
    m.p_nr = p_nr_[size_t(i)];
    m.p_endpoint = endpoint_[size_t(i)];
    bool exit = op.kind == OpKind::Exit;
    if (!exit) {
        int partner = op.kind == OpKind::Reply ? r.last : op.partner;
        m.seq = real_seq_ ? slot_[size_t(i)]->pseq : kNextSeq;
        // Kept until the answer comes, which for a blocked process is in some later step.
        sent_seq_[size_t(i)] = m.seq;
        m.srcdst = partner == kAnyPartner ? ANY : endpoint_[size_t(partner)];
        m.mnxmsg.m_type = op.m_type;
    }
    req.socket = exit ? kCtrlSocket : kIpcSocket;
    req.addr = exit ? ctrl_[size_t(i)] : ipc_[size_t(i)];
    if (wire)
        wire->push_back(Wire{true, !exit, i, m});
    // An exit is a control request, so it bypasses the serve function from the options.
    replies_t out = exit ? do_unbind(&req) : o_.serve(&req);
    // One request can owe several answers, such as one to the caller and one to the process it
    // wakes, but no process may get two.
    std::vector<bool> answered(recs_.size());
    for (int k = 0; k < out.count; k++) {
        const reply_t &a = out.item[k];
        int to = proc_of(a.to);
        // An address no process has is noted as IPC with process -1, and the trace report skips
        // it.
        if (wire)
            wire->push_back(Wire{false, to < 0 || !vek_same_addr(&a.to, &ctrl_[size_t(to)]),
                                 to, a.msg});
        if (to < 0 || answered[size_t(to)]) {
            notes.push_back({FindingKind::KernelBug,
                             to < 0 ? "the kernel answered an address no process has"
                                    : "the kernel answered " + label(to) + " twice in one step"});
            continue;
        }
        answered[size_t(to)] = true;
        complete(to, i, a.msg, notes);
    }
    // complete has already moved the caller on. Below are the requests without an answer: a notify
    // is finished by being served, a sendnb, reply or exit must be answered at once, and a send,
    // receive or sendrec blocks.
    if (answered[size_t(i)])
        return notes;
    if (op.kind == OpKind::Notify)
        advance(i);
    else if (answer_code(op.kind) == SEND_ACK && op.kind != OpKind::Send)
        notes.push_back({FindingKind::KernelBug, "the kernel did not answer " + label(i) + "'s " + where(i)});
    else if (exit)
        notes.push_back({FindingKind::KernelBug, "the kernel did not answer " + label(i) + "'s unbind"});
    else
        r.run = Blocked;
    return notes;
}

// Empty when the table is sound. It takes the kernel's mutex itself, so it must not be called with
// that held; step has released it by the time it returns.
std::string World::broken_invariant() const
{
    std::lock_guard<std::mutex> lock(kernel_mutex);
    char why[160];
    return proc_table_sound(why, sizeof why) ? std::string() : std::string(why);
}

// The kernel's status snapshot of the table, as vekps reads it (a process
// blocked in a sendrec is told by its REPLY_WAIT, which the states keep).
std::string World::status_text()
{
    return status_snapshot();
}

std::string World::wait_text(int i)
{
    // The slot found points into st, so both stay in this scope until the text is made.
    std::string why;
    auto st = vekstatus::parse_status(status_text(), &why);
    const vekstatus::Slot *s = st ? st->by_nr(p_nr_[size_t(i)]) : nullptr;
    return s ? vekstatus::state_text(*st, *s) : "?";
}

// Judges a state in which no process is Ready. The table still holds the result of the last step
// tried, from another state, so this one is put back first.
std::vector<StepNote> World::judge_end(const ProcRec *state)
{
    restore(state);
    std::vector<StepNote> notes;
    std::vector<bool> in_cycle(recs_.size());
    bool blocked = false;
    for (const ProcRec &r : recs_)
        blocked = blocked || r.run == Blocked;
    // The status is read only if someone is blocked; when all have ended or stopped, just the
    // notifications remain to be checked.
    if (blocked) {
        std::string why;
        auto st = vekstatus::parse_status(status_text(), &why);
        if (!st)
            throw std::runtime_error("the kernel's status does not parse: " + why);
        for (const std::vector<int> &cycle : vekstatus::find_cycles(*st)) {
            // vekps's words for the cycle, without its "deadlock: " (the kind says it).
            std::string text = vekstatus::cycle_text(*st, cycle);
            const std::string head = "deadlock: ";
            if (text.rfind(head, 0) == 0)
                text.erase(0, head.size());
            notes.push_back({FindingKind::Deadlock, text});
            // A cycle lists slot numbers; its members are marked so that the loop below does not
            // report them a second time.
            for (int nr : cycle)
                for (size_t i = 0; i < p_nr_.size(); i++)
                    if (p_nr_[i] == nr)
                        in_cycle[i] = true;
        }
        for (size_t i = 0; i < recs_.size(); i++) {
            const vekstatus::Slot *s = st->by_nr(p_nr_[i]);
            if (recs_[i].run != Blocked || in_cycle[i] || s == nullptr)
                continue;
            auto w = vekstatus::wait_of(*st, *s);
            // Waiting in a plain receive is how a server normally ends up, so "receive ANY" after
            // the clients have exited is no finding. A process still sending, or waiting for the
            // reply to its sendrec, is one.
            bool at_rest = !(s->flags & SENDING) && !(w && w->kind == vekstatus::WaitKind::Reply);
            if (!at_rest)
                notes.push_back({FindingKind::BlockedForever,
                                 label(int(i)) + " is blocked for ever, " +
                                     vekstatus::state_text(*st, *s) + ", in " + where(int(i))});
        }
    }
    // Here i is the receiver and j the notifier. This runs for every end state, blocked or not,
    // and gives one note per pair.
    for (size_t i = 0; i < recs_.size(); i++)
        for (size_t j = 0; j < recs_.size(); j++)
            if (recs_[i].pending & (1u << j))
                notes.push_back({FindingKind::PendingNotify,
                                 "the notification from " + label(int(j)) + " to " + label(int(i)) +
                                     " is never received" +
                                     (recs_[i].run == Done ? " (" + label(int(i)) + " ended first)"
                                                           : "")});
    return notes;
}

}  // namespace vekexplore
