// vekexplore: the scenario reader, the verdicts of the shipped examples, a
// shortest trace, a deadlock hidden in one interleaving of thousands, a
// kernel handler broken on purpose, and the program's exit statuses.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explorer.h"
#include "scenario.h"
#include "vek_process.h"
#include "world.h"

using namespace vekexplore;

namespace {

// These tests drive the explorer at three levels: the scenario reader, explore() and replay() on a
// parsed Scenario, and the built program run as a child process. Text goes through parse() or
// load_scenario() into a Scenario, explore() turns that into a Result, and each finding carries a
// trace that replay() can run again. A trace is a list of indices into the scenario's processes,
// one per step, while messages show process numbers: index 0 is 8, index 1 is 9. count_paths()
// walks the same World by hand, to check how rare a deadlock is without relying on explore().
Scenario parse(const std::string &text)
{
    Scenario s;
    std::string error;
    EXPECT_TRUE(parse_scenario(text, "t.txt", &s, &error)) << error;
    return s;
}

std::string example(const std::string &name)
{
    return std::string(VEK_SOURCE_DIR) + "/examples/explore/" + name;
}

TEST(ExploreScenario, ReadsProcessesOperationsAndPartnersDeclaredLater)
{
    Scenario s = parse("# a comment line\n"
                       "process a   # the client\n"
                       "  sendrec srv m_type=7\n"
                       "\n"
                       "process srv\n"
                       "\treceive ANY\n"
                       "  reply m_type=-2\n"
                       "  loop\n");
    ASSERT_EQ(2u, s.procs.size());
    const Process &a = s.procs[0], &srv = s.procs[1];
    ASSERT_EQ(2u, a.ops.size()) << "a script that ends exits";
    EXPECT_EQ(OpKind::SendRec, a.ops[0].kind);
    // A partner is stored as an index into procs. srv is declared after the line that names it, so
    // the name can be resolved only once its declaration has been read.
    EXPECT_EQ(1, a.ops[0].partner);
    EXPECT_EQ(7, a.ops[0].m_type);
    EXPECT_EQ(3, a.ops[0].line);
    EXPECT_EQ(OpKind::Exit, a.ops[1].kind);
    EXPECT_EQ(kAnyPartner, srv.ops[0].partner);
    EXPECT_EQ(-2, srv.ops[1].m_type);
    EXPECT_EQ(OpKind::Loop, srv.ops[2].kind);
    // The operation holds an index and not a name, which is why op_text() needs the scenario as
    // well.
    EXPECT_EQ("sendrec srv m_type=7", op_text(s, a.ops[0]));
}

TEST(ExploreScenario, BadFilesAreRefusedWithTheirLine)
{
    const std::pair<const char *, const char *> cases[] = {
        {"", "t.txt:1: no process"},
        {"  send b\n", "t.txt:1: an operation before any 'process NAME'"},
        {"process a\n  send b\n", "t.txt:2: no process named 'b'"},
        {"process a\n  jump b\n", "t.txt:2: unknown operation 'jump'"},
        {"process a\nprocess b\n  exit\n", "t.txt:1: process a has no operations"},
        {"process a\n  exit\nprocess a\n  exit\n", "t.txt:3: process 'a' is declared twice"},
        {"process toolongname\n  exit\n", "t.txt:1: bad process name"},
        {"process ANY\n  exit\n", "t.txt:1: bad process name"},
        {"process a b\n", "t.txt:1: expected 'process NAME'"},
        {"proc a\n", "t.txt:1: expected 'process NAME'"},
        {"process a\n  send\n", "t.txt:2: 'send' needs a process name"},
        {"process a\n  send ANY\n", "t.txt:2: 'send' needs one process, not ANY"},
        {"process a\n  receive ANY m_type=3\n", "t.txt:2: unexpected 'm_type=3'"},
        {"process a\n  notify a m_type=x\n", "t.txt:2: m_type needs a whole number"},
        {"process a\n  exit now\n", "t.txt:2: unexpected 'now'"},
        {"process a\n  reply\n", "t.txt:2: 'reply' before any 'receive'"},
        {"process a\n  loop\n", "t.txt:2: 'loop' with nothing before it"},
        {"process a\n  exit\n  receive ANY\n", "t.txt:3: 'receive' is never reached"},
    };
    for (const auto &[text, want] : cases) {
        // Both are fresh for each case, so an error left by one text cannot satisfy the next.
        Scenario s;
        std::string error;
        EXPECT_FALSE(parse_scenario(text, "t.txt", &s, &error)) << text;
        EXPECT_NE(std::string::npos, error.find(want)) << text << "\n  gave: " << error;
    }
    std::string error;
    Scenario s;
    EXPECT_FALSE(load_scenario("/nonexistent/x.txt", &s, &error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent/x.txt: cannot be read"));
}

// Each shipped example and the verdict its comment promises.
TEST(Explore, ShippedExamplesGiveTheirVerdicts)
{
    struct Case {
        const char *file;
        std::vector<FindingKind> kinds;  // every distinct finding (--all)
        const char *text;                // a part of the first finding's text
    };
    // Each kinds list is compared whole, so an extra, missing or reordered finding fails the case.
    // The two clean examples have an empty text, which is not looked at because there is no first
    // finding.
    const Case cases[] = {
        {"server_two_clients.txt", {}, ""},
        {"notify_servers.txt", {}, ""},
        {"sendrec_2cycle.txt", {FindingKind::Deadlock}, "a(8) → b(9) → a(8), each in sendrec to the next"},
        {"sendrec_3cycle.txt", {FindingKind::Deadlock},
         "a(8) → b(9) → c(10) → a(8), each in sendrec to the next"},
        {"named_receive.txt", {FindingKind::BlockedForever},
         "b(10) is blocked for ever, in sendrec to server(8)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Scenario s;
        std::string error;
        ASSERT_TRUE(load_scenario(example(c.file), &s, &error)) << error;
        Result r = explore(s, Options{.all = true});
        // An empty list of findings proves an example clean only if the search was complete.
        EXPECT_TRUE(r.complete);
        std::vector<FindingKind> kinds;
        for (const Finding &f : r.findings)
            kinds.push_back(f.kind);
        EXPECT_EQ(c.kinds, kinds);
        if (!r.findings.empty()) {
            EXPECT_NE(std::string::npos, r.findings[0].text.find(c.text)) << r.findings[0].text;
        }
    }
}

TEST(Explore, TheTwoCyclesShortestTraceIsItsTwoSendrecs)
{
    Scenario s;
    std::string error;
    ASSERT_TRUE(load_scenario(example("sendrec_2cycle.txt"), &s, &error)) << error;
    Result r = explore(s);
    ASSERT_EQ(1u, r.findings.size());
    EXPECT_EQ(FindingKind::Deadlock, r.findings[0].kind);
    // Process a steps, then b. The order {1, 0} would close the same cycle in two steps, so this
    // also pins which of two equally short traces is reported.
    EXPECT_EQ((std::vector<int>{0, 1}), r.findings[0].trace);
    Replay rep = replay(s, r.findings[0].trace);
    ASSERT_EQ(2u, rep.steps.size());
    for (const StepRecord &step : rep.steps) {
        EXPECT_EQ(OpKind::SendRec, step.op.kind);
        ASSERT_EQ(1u, step.wire.size()) << "a blocked sendrec is answered by nobody";
        EXPECT_EQ(SENDREC, step.wire[0].msg.code);
    }
    // steps[1] is b's step. Nobody else has sent to a, so b stands first in its queue.
    EXPECT_EQ("waits: in sendrec to a(8) — 1st in its queue", rep.steps[1].after);
}

// Complete interleavings from a state (each sequence of steps until no
// process can step) and how many of them end in a deadlock, counted through
// the same World the exploration uses, memoised per state.
struct Paths {
    // Path counts multiply quickly, so they are kept as doubles; the test needs their ratio, not
    // an exact last digit.
    double all = 0, deadlocked = 0;
};

// Adds up the results of stepping each ready process in turn. The state is taken by value because
// the recursion keeps changing the same World. A result is stored only after its recursion
// returns, so a scenario must not be able to come back to an earlier state, or this would never
// end. The loop of x below is harmless here, since a's notifications run out.
Paths count_paths(World &w, const std::vector<ProcRec> state,
                  std::map<std::string, Paths> &memo)
{
    // The raw bytes of the records are the key. Equal states that differed in some padding byte
    // would be counted twice over in time, but the totals would stay right.
    std::string key(reinterpret_cast<const char *>(state.data()), state.size() * sizeof(ProcRec));
    if (auto it = memo.find(key); it != memo.end())
        return it->second;
    Paths p;
    bool stepped = false;
    for (size_t i = 0; i < state.size(); i++) {
        if (state[i].run != Ready)
            continue;
        stepped = true;
        // The previous turn of the loop left the World deep in another branch, so each step starts
        // by putting this state back.
        w.restore(state.data());
        w.step(int(i));
        std::string why;
        EXPECT_TRUE(w.capture(&why)) << why;
        Paths sub = count_paths(w, w.recs(), memo);
        p.all += sub.all;
        p.deadlocked += sub.deadlocked;
    }
    // With nobody ready this is the end of one interleaving. Deadlocked is set and not added to,
    // so an end with several deadlock notes still counts once; other kinds of note leave it at 0.
    if (!stepped) {
        p.all = 1;
        for (const StepNote &n : w.judge_end(state.data()))
            if (n.kind == FindingKind::Deadlock)
                p.deadlocked = 1;
    }
    memo[key] = p;
    return p;
}

// The server takes any first request and then waits for a by name: when a's
// sendrec is the first to reach it, a waits for the reply while the server
// waits for a's next message. a first sends six notifications, and each of
// three clients needs one step to come first, so that order is rare (about
// one complete interleaving in 2.5 million); every other one is clean.
TEST(Explore, ADeadlockInOneInterleavingOfThousandsIsFound)
{
    // In a clean run the server's four receives take one of the b clients, then a, which gets the
    // reply, then the other two. Process x is there to take a's notifications.
    Scenario s = parse("process srv\n"
                       "  receive ANY\n  receive a\n  reply\n"
                       "  receive ANY\n  receive ANY\n  exit\n"
                       "process a\n" +
                       [] {
                           std::string prefix;
                           for (int i = 0; i < 6; i++)
                               prefix += "  notify x\n";
                           return prefix;
                       }() +
                       "  sendrec srv\n  exit\n"
                       "process b1\n  send srv\n"
                       "process b2\n  send srv\n"
                       "process b3\n  send srv\n"
                       "process x\n  receive ANY\n  loop\n");
    {
        World w(s, Options{});
        std::map<std::string, Paths> memo;
        Paths p = count_paths(w, w.recs(), memo);
        // These bounds check the premise of the test: with 5000 interleavings at most 5 may
        // deadlock. If a change to the scenario made the deadlock common, this would fail instead
        // of leaving an easy search.
        EXPECT_GE(p.all, 5000.0);
        EXPECT_GE(p.deadlocked, 1.0);
        EXPECT_LE(p.deadlocked * 1000, p.all) << p.deadlocked << " of " << p.all;
    }
    Result r = explore(s);
    ASSERT_EQ(1u, r.findings.size());
    EXPECT_EQ(FindingKind::Deadlock, r.findings[0].kind);
    EXPECT_NE(std::string::npos,
              r.findings[0].text.find("srv(8) → a(9) → srv(8): srv(8) receiving from a(9), "
                                      "a(9) waiting for the reply of srv(8)"))
        << r.findings[0].text;
}

// A SEND that blocks its caller is left half done: the caller is marked
// sending but never queued. The check after the step names it.
replies_t broken_send(ipc_t *req)
{
    // The real handler must run first: it marks the caller and queues it, and the unlink then
    // takes away the queue entry alone.
    replies_t out = serve_ipc_request(req);
    if (req->vekmsg.code == SEND)
        unlink_sender(proc_addr(req->vekmsg.p_nr));
    return out;
}

TEST(Explore, AHandlerThatBreaksTheTableIsCaughtAsAKernelBug)
{
    Scenario s = parse("process srv\n  receive ANY\n  loop\n"
                       "process a\n  send srv\n  send srv\n  exit\n");
    // The control run: the same scenario with the real handler gives nothing, so the finding below
    // comes from broken_send. It also shows that srv, left waiting in receive ANY once a has
    // ended, is not a finding.
    EXPECT_TRUE(explore(s).findings.empty()) << "the real handler is sound";
    Result r = explore(s, Options{.serve = broken_send});
    ASSERT_EQ(1u, r.findings.size());
    EXPECT_EQ(FindingKind::KernelBug, r.findings[0].kind);
    EXPECT_NE(std::string::npos, r.findings[0].text.find("a kernel bug"));
    EXPECT_NE(std::string::npos, r.findings[0].text.find("p_nr=9 is SENDING but in no queue"))
        << r.findings[0].text;
    // One step of process 1 is enough. Had srv stepped first, it would have been waiting and the
    // send would not have had to queue.
    EXPECT_EQ((std::vector<int>{1}), r.findings[0].trace) << "a's send before srv waits";
}

// What the kernel refuses and what it drops, each a finding with its trace.
TEST(Explore, RefusalsLostSendnbsAndPendingNotificationsAreFindings)
{
    struct Case {
        const char *text;
        FindingKind kind;
        const char *says;
    };
    // The second case loses its message in every order, since b never receives. The last depends
    // on order: a is refused with this text when b has exited before a's sendrec.
    const Case cases[] = {
        {"process a\n  send a\n", FindingKind::Refused,
         "a(8): 'send a' (t.txt:2) refused EBADSRCDST (-103)"},
        {"process a\n  sendnb b\nprocess b\n  exit\n", FindingKind::LostSendNb,
         "'sendnb b' (t.txt:2) found b(9) not waiting: the message is lost"},
        {"process a\n  notify b\n  receive ANY\nprocess b\n  receive c\nprocess c\n  receive ANY\n",
         FindingKind::PendingNotify, "the notification from a(8) to b(9) is never received"},
        {"process a\n  sendrec b\nprocess b\n  exit\n", FindingKind::Refused, "b(9) has ended"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Result r = explore(parse(c.text), Options{.all = true});
        bool seen = false;
        // A scenario may give other findings too, so one match is enough, but the kind and the
        // text must belong to the same finding.
        for (const Finding &f : r.findings)
            seen = seen || (f.kind == c.kind && f.text.find(c.says) != std::string::npos);
        EXPECT_TRUE(seen);
    }
}

// The program: its verdict in its exit status, a bad file named with its line.
TEST(ExploreProgram, ExitStatusTellsCleanFoundAndBadFile)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    std::string bad = ::testing::TempDir() + "explore_bad.txt";
    FILE *f = std::fopen(bad.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs("process a\n  sendrec nobody\n", f);
    // Closing writes the buffered text out before the child process opens the file.
    std::fclose(f);
    // Status 0 is clean, 3 is something found, and 2 is a bad file or option. The last case names
    // a bad file as well, yet the message expected is about the option.
    const Case cases[] = {
        {{example("server_two_clients.txt")}, 0, "clean"},
        {{example("sendrec_2cycle.txt")}, 3, "```mermaid\nsequenceDiagram"},
        {{"--all", example("named_receive.txt")}, 3, "1 finding\n"},
        {{bad}, 2, "explore_bad.txt:2: no process named 'nobody'"},
        {{"--frobnicate", bad}, 2, "unknown option"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{vektest::bin_path("vekexplore")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        vektest::Child p = vektest::Child::spawn(argv);
        auto st = p.wait(30000);
        // Stops here if the wait gave no status, because the next line dereferences it.
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(c.status, vektest::exit_code(*st)) << c.args.back();
        EXPECT_NE(std::string::npos, (p.out() + p.err()).find(c.says)) << p.out() << p.err();
        // With status 2 no exploration ran, so there is no count of states to look for.
        if (c.status != 2) {
            EXPECT_NE(std::string::npos, p.out().find("states,")) << "the states and time are printed";
        }
    }
}

}  // namespace
