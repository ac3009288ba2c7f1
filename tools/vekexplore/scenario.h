// A scenario: a few MINIX processes, each a script of message calls, read
// from the small text form `vek explore` takes:
//
//   process server        # one line names a process
//     receive ANY         # its operations follow, indented, one a line
//     reply
//     loop
//   process a
//     sendrec server m_type=1
//     exit
#pragma once

#include <string>
#include <vector>

namespace vekexplore {

enum class OpKind { Send, SendNb, Receive, SendRec, Notify, Reply, Loop, Exit };

// "send", "sendnb", ...: the word of the scenario language.
const char *op_word(OpKind k);

// The partner of an operation: a process of the scenario by index, or ANY.
constexpr int kAnyPartner = -1;
constexpr int kNoPartner = -2;  // reply (its partner is the last sender), loop, exit

struct Op {
    OpKind kind;
    int partner = kNoPartner;
    int m_type = 0;
    int line = 0;  // where it stands in the file
};

struct Process {
    std::string name;
    int line = 0;
    std::vector<Op> ops;  // always ends in exit or loop
};

struct Scenario {
    std::string file;  // as given, for messages
    std::vector<Process> procs;
};

// The scenario in text (named file in messages); false with *error set to
// "FILE:LINE: what is wrong" when it is not one.
bool parse_scenario(const std::string &text, const std::string &file, Scenario *out,
                    std::string *error);

// The same, read from path; a file that cannot be read is an error too.
bool load_scenario(const std::string &path, Scenario *out, std::string *error);

// "sendrec server m_type=1": an operation as the file writes it.
std::string op_text(const Scenario &s, const Op &op);

// The most processes a scenario may have (each takes a slot of the table).
constexpr int kMaxProcs = 16;

}  // namespace vekexplore
