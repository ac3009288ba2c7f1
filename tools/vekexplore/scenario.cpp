// The scenario reader: one pass over the lines, the partners' names resolved
// once every process is known (a client may name a server declared after it).
#include "scenario.h"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "vek/vekminix.h"

namespace vekexplore {

namespace {

// One word of the language and what may follow it. op_line checks arguments by these flags alone,
// so a new operation needs a row here as well as its cases in World.
struct OpWord {
    const char *word;
    OpKind kind;
    bool partner;  // takes a process name (receive also takes ANY)
    bool m_type;   // may carry m_type=N
};

constexpr OpWord kWords[] = {
    {"send", OpKind::Send, true, true},        {"sendnb", OpKind::SendNb, true, true},
    {"receive", OpKind::Receive, true, false}, {"sendrec", OpKind::SendRec, true, true},
    {"notify", OpKind::Notify, true, true},    {"reply", OpKind::Reply, false, true},
    {"loop", OpKind::Loop, false, false},      {"exit", OpKind::Exit, false, false},
};

// Exact, case-sensitive match; null for a word that is not in the table.
const OpWord *find_word(const std::string &w)
{
    for (const OpWord &o : kWords)
        if (w == o.word)
            return &o;
    return nullptr;
}

// Splits at any white space, which includes a carriage return, so a file with CRLF line ends reads
// the same.
std::vector<std::string> words_of(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// A process name: what the kernel keeps (8 bytes), in letters, digits and
// "_.-", and not the word for "anyone".
bool good_name(const std::string &n)
{
    if (n.empty() || n.size() > VEK_NAME_LEN || n == "ANY")
        return false;
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
            return false;
    return true;
}

// The reader's state: the scenario so far and the names still to resolve.
class Reader {
public:
    Reader(const std::string &file, Scenario *out) : file_(file), out_(out) { out_->file = file; }

    bool line(int no, const std::string &raw)
    {
        // Without a '#', find gives npos and substr keeps the whole line. The mark need not follow
        // a space: "loop#x" is read as "loop".
        std::string text = raw.substr(0, raw.find('#'));
        std::vector<std::string> w = words_of(text);
        if (w.empty())
            return true;
        // text[0] exists, since at least one word was found in text. One leading space or tab is
        // enough to make the line an operation.
        bool indented = text[0] == ' ' || text[0] == '\t';
        if (!indented)
            return process_line(no, w);
        if (out_->procs.empty())
            return fail(no, "an operation before any 'process NAME' line");
        return op_line(no, w);
    }

    // Runs once, after the last line: closes each script and turns partner names into indexes.
    // Until it has returned true, an operation that names a process still has kNoPartner as its
    // partner.
    bool finish()
    {
        if (out_->procs.empty())
            return fail(1, "no process: the file needs at least one 'process NAME' line");
        for (Process &p : out_->procs) {
            if (p.ops.empty())
                return fail(p.line, "process " + p.name + " has no operations");
            OpKind last = p.ops.back().kind;
            if (last != OpKind::Exit && last != OpKind::Loop)  // a script that ends exits
                p.ops.push_back(Op{OpKind::Exit, kNoPartner, 0, p.ops.back().line});
        }
        // Names are taken in file order, so the first unknown one is reported.
        for (const auto &[at, name] : unresolved_) {
            auto it = index_.find(name);
            if (it == index_.end())
                return fail(at.second, "no process named '" + name + "'");
            out_->procs[size_t(at.first)].ops[size_t(op_at_.at(at))].partner = it->second;
        }
        return true;
    }

    std::string error;

private:
    // Returns false so that a check can set the error and leave in one statement.
    bool fail(int no, const std::string &what)
    {
        error = file_ + ":" + std::to_string(no) + ": " + what;
        return false;
    }

    bool process_line(int no, const std::vector<std::string> &w)
    {
        if (w[0] != "process")
            return fail(no, "expected 'process NAME' (operations are indented), not '" + w[0] + "'");
        if (w.size() != 2)
            return fail(no, "expected 'process NAME'");
        if (!good_name(w[1]))
            return fail(no, "bad process name '" + w[1] +
                                "': 1 to 8 letters, digits or _.- and not ANY");
        if (index_.count(w[1]))
            return fail(no, "process '" + w[1] + "' is declared twice");
        // World keeps pending notifications as one bit per process in 16 bits, so raising
        // kMaxProcs means widening that mask too.
        if (out_->procs.size() == size_t(kMaxProcs))
            return fail(no, "more than " + std::to_string(kMaxProcs) + " processes");
        // The size before the push is the index the new process will get.
        index_[w[1]] = int(out_->procs.size());
        out_->procs.push_back(Process{w[1], no, {}});
        return true;
    }

    bool op_line(int no, const std::vector<std::string> &w)
    {
        Process &p = out_->procs.back();
        const OpWord *o = find_word(w[0]);
        if (o == nullptr)
            return fail(no, "unknown operation '" + w[0] +
                                "' (send, sendnb, receive, sendrec, notify, reply, loop, exit)");
        // A loop jumps back to the start and an exit ends the process, so an operation after
        // either could not run.
        if (!p.ops.empty() && (p.ops.back().kind == OpKind::Exit || p.ops.back().kind == OpKind::Loop))
            return fail(no, "'" + w[0] + "' is never reached: it follows '" +
                                op_word(p.ops.back().kind) + "'");
        Op op{o->kind, kNoPartner, 0, no};
        size_t arg = 1;
        if (o->partner) {
            // The '=' test catches a forgotten partner: in "send m_type=1" the second word would
            // otherwise pass for a process name.
            if (w.size() < 2 || w[1].find('=') != std::string::npos)
                return fail(no, std::string("'") + o->word + "' needs a process name" +
                                    (o->kind == OpKind::Receive ? " or ANY" : ""));
            if (w[1] == "ANY" && o->kind == OpKind::Receive)
                op.partner = kAnyPartner;
            else if (w[1] == "ANY")
                return fail(no, std::string("'") + o->word + "' needs one process, not ANY");
            else
                unresolved_.emplace_back(std::pair{int(out_->procs.size() - 1), no}, w[1]);
            arg = 2;
        }
        for (; arg < w.size(); arg++) {
            if (!o->m_type || w[arg].rfind("m_type=", 0) != 0)
                return fail(no, "unexpected '" + w[arg] + "' after '" + o->word + "'");
            // 7 is the length of "m_type=". The number has to fill the rest of the word: "5x"
            // leaves end short of the string's end, and a value outside int sets ec. Negative
            // numbers pass.
            const std::string v = w[arg].substr(7);
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), op.m_type);
            if (v.empty() || ec != std::errc() || end != v.data() + v.size())
                return fail(no, "m_type needs a whole number, not '" + v + "'");
        }
        // A reply goes to the sender of the last completed receive, so a receive must stand
        // earlier in the same script.
        if (op.kind == OpKind::Reply && !has_receive(p))
            return fail(no, "'reply' before any 'receive': there is nobody to answer");
        // A loop at index 0 would jump to itself, and World has no request to make for it.
        if (op.kind == OpKind::Loop && p.ops.empty())
            return fail(no, "'loop' with nothing before it");
        // Recorded before the push, so the size is the operation's own index. A line holds one
        // operation, which makes (process, line) a unique key.
        op_at_[{int(out_->procs.size() - 1), no}] = int(p.ops.size());
        p.ops.push_back(op);
        return true;
    }

    static bool has_receive(const Process &p)
    {
        for (const Op &op : p.ops)
            if (op.kind == OpKind::Receive)
                return true;
        return false;
    }

    std::string file_;
    // Not owned: the caller's scenario, filled in as the lines are read.
    Scenario *out_;
    std::map<std::string, int> index_;
    // (process, line) of each operation naming a partner, and the name.
    std::vector<std::pair<std::pair<int, int>, std::string>> unresolved_;
    std::map<std::pair<int, int>, int> op_at_;
};

}  // namespace

const char *op_word(OpKind k)
{
    for (const OpWord &o : kWords)
        if (o.kind == k)
            return o.word;
    return "?";
}

// Stops at the first error; *out then holds what was read up to there and is not to be used.
bool parse_scenario(const std::string &text, const std::string &file, Scenario *out,
                    std::string *error)
{
    *out = Scenario{};
    Reader r(file, out);
    std::istringstream in(text);
    int no = 0;
    for (std::string line; std::getline(in, line);) {
        if (!r.line(++no, line)) {
            *error = r.error;
            return false;
        }
    }
    if (!r.finish()) {
        *error = r.error;
        return false;
    }
    return true;
}

bool load_scenario(const std::string &path, Scenario *out, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    // An empty file leaves an empty text, which finish reports as having no process.
    std::stringstream text;
    text << in.rdbuf();
    return parse_scenario(text.str(), path, out, error);
}

// Needs resolved partners, as it looks their names up by index. An m_type of 0 is left out,
// whether it was written or is the default.
std::string op_text(const Scenario &s, const Op &op)
{
    std::string t = op_word(op.kind);
    if (op.partner == kAnyPartner)
        t += " ANY";
    else if (op.partner >= 0)
        t += " " + s.procs[size_t(op.partner)].name;
    if (op.m_type != 0)
        t += " m_type=" + std::to_string(op.m_type);
    return t;
}

}  // namespace vekexplore
