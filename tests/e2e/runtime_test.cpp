// The process runtime against the real kernel and vekpm: programs run through
// vekrun are bound before main, answer the kernel, route their signals
// through the runtime and are unbound when they end.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vek_process.h"

using vektest::Child;
using vektest::exit_code;
using vektest::rt_probe_path;
using vektest::unbind_trace;
using vektest::vekrun_child;
using vektest::vekrun_with_notices;

namespace {

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The name the runtime gives a Linux pid.
std::string mx_name(pid_t pid) {
    char name[16];
    snprintf(name, sizeof name, "MX%05d", int(pid));
    return name;
}

// What rt_probe prints of the runtime's descriptor after "<who>: ".
struct Identity {
    bool found = false;
    std::string name, p_nr, endpoint, linux_pid;
};

Identity identity(const std::string &out, const std::string &who) {
    std::smatch m;
    std::regex re(who + R"(: name=(\S+) p_nr=(-?\d+) endpoint=(-?\d+) linux=(\d+))");
    if (!std::regex_search(out, m, re)) return {};
    return {true, m[1], m[2], m[3], m[4]};
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kernel.start());
        ASSERT_TRUE(pm.start());
    }

    // Asks the kernel for its table (SIGUSR1) and returns the rows printed.
    std::string dump() {
        const std::string header = "lxpid -kseq -pseq";
        size_t before = count(kernel.proc().out(), header);
        kernel.proc().signal(SIGUSR1);
        for (int i = 0; i < 100 && count(kernel.proc().out(), header) == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string out = kernel.proc().out();
        return out.substr(out.rfind(header));
    }

    // The pid vekpm answered last.
    std::string last_pm_pid() {
        std::string out = pm.proc().out();
        size_t at = out.rfind("pid=");
        if (at == std::string::npos) return "";
        return out.substr(at + 4, out.find('\n', at) - at - 4);
    }

    vektest::Kernel kernel;
    vektest::Pm pm;
};

TEST_F(RuntimeTest, BoundBeforeMainAnsweringTheKernelAndUnboundAtExit) {
    Child c = vekrun_with_notices({rt_probe_path(), "sleep"});
    ASSERT_TRUE(c.wait_for_out("ready", 5000)) << c.err();
    // Bound before main printed anything, under the name of its Linux pid.
    std::string name = mx_name(c.pid());
    EXPECT_TRUE(kernel.proc().wait_for_err("Binding pid=" + std::to_string(c.pid()), 1000));
    std::string rows = dump();
    EXPECT_NE(rows.find(name), std::string::npos) << rows;
    // The dump's COPYOUT of 20 bytes is answered by the container.
    EXPECT_TRUE(kernel.proc().wait_for_err("data:ABCDEFGHIJKLMNOPQRS", 3000)) << kernel.proc().err();
    EXPECT_TRUE(kernel.proc().wait_for_out("COPYOUT ACK received", 1000));
    EXPECT_TRUE(c.wait_for_err("COPYOUT message received bytes:20", 1000));

    // SIGTERM: the runtime's fatal default action unbinds and ends the
    // process by the signal.
    c.signal(SIGTERM);
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_NE(c.out().find("VeK's default action for signal [15] is dying... bye."), std::string::npos);
    EXPECT_TRUE(kernel.proc().wait_for_err(unbind_trace(c.pid()), 1000));
    EXPECT_EQ(dump().find(name), std::string::npos);
}

TEST_F(RuntimeTest, StartupSetsTheDispatcherForEverySignalAndHostRefusesFive) {
    Child c = vekrun_with_notices({rt_probe_path(), "pid"});
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    std::regex line(R"(Set VeK signal handler\[(\d+)\]: (<OK>|<Error>)\n)");
    std::string out = c.out();
    std::vector<int> order;
    std::set<int> errors;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        int sig = std::stoi((*it)[1]);
        order.push_back(sig);
        if ((*it)[2] == "<Error>") errors.insert(sig);
    }
    std::vector<int> expected;
    for (int sig = 1; sig <= 65; ++sig) expected.push_back(sig);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(errors, (std::set<int>{9, 19, 32, 33, 65}));
}

TEST_F(RuntimeTest, GetpidAnswersTheMinixPidFromPm) {
    Child c = vekrun_with_notices({rt_probe_path(), "pid"});
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code(*status), 0);
    std::smatch m;
    std::string out = c.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(pid=(-?\d+) errno=0 linux=(\d+))"))) << out;
    EXPECT_NE(m[1], m[2]);
    EXPECT_EQ(m[1], last_pm_pid());
}

TEST_F(RuntimeTest, CshimGetpidEqualsTheRuntimes) {
    Child c = vekrun_with_notices({rt_probe_path(), "cshim", vektest::lib_path("libcshim.so")});
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    std::smatch m;
    std::string out = c.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(cshim=(-?\d+) runtime=(-?\d+) linux=(\d+))"))) << out;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_NE(m[1], m[3]);
}

// Without a process manager the MINIX call fails, yet getpid, the runtime's
// and cshim's, answers the process's Linux pid (no MINIX pid came yet): it
// used to answer -1, which kill() takes for "every process".
TEST(RuntimeWithoutPm, GetpidOfTheRuntimeAndOfCshimAnswersThePid) {
    vektest::Kernel kernel;
    ASSERT_TRUE(kernel.start());
    Child c = vekrun_with_notices({rt_probe_path(), "cshim", vektest::lib_path("libcshim.so")});
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    std::smatch m;
    std::string out = c.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(cshim=(-?\d+) runtime=(-?\d+) linux=(\d+))"))) << out;
    EXPECT_EQ(m[1], m[3]);
    EXPECT_EQ(m[2], m[3]);
}

TEST_F(RuntimeTest, ForkGivesTheChildItsOwnSlotAndName) {
    Child c = vekrun_with_notices({rt_probe_path(), "fork"});
    auto status = c.wait(8000);
    ASSERT_TRUE(status.has_value()) << c.out();
    EXPECT_EQ(exit_code(*status), 0);
    std::string out = c.out();
    Identity before = identity(out, "parent before"), child = identity(out, "child"),
             after = identity(out, "parent after");
    ASSERT_TRUE(before.found && child.found && after.found) << out;
    std::smatch parent_fork;
    ASSERT_TRUE(std::regex_search(out, parent_fork, std::regex(R"(parent fork=(-?\d+))")));

    // The parent gets the child's Linux pid, the child 0.
    EXPECT_EQ(parent_fork[1], child.linux_pid);
    EXPECT_NE(out.find("child fork=0"), std::string::npos);
    // The child is a process of its own; the parent's binding is unchanged.
    EXPECT_EQ(child.name, mx_name(std::stoi(child.linux_pid)));
    EXPECT_NE(child.p_nr, before.p_nr);
    EXPECT_EQ(after.p_nr, before.p_nr);
    EXPECT_EQ(after.endpoint, before.endpoint);
    EXPECT_NE(out.find("child status=0"), std::string::npos);
    EXPECT_NE(pm.proc().out().find("FORK from endpoint=" + before.endpoint), std::string::npos);
    // Both leave the table when they end.
    EXPECT_TRUE(kernel.proc().wait_for_err(unbind_trace(std::stoi(child.linux_pid)), 1000));
    EXPECT_TRUE(kernel.proc().wait_for_err(unbind_trace(c.pid()), 1000));
}

struct RealProgram {
    std::vector<std::string> argv;
    int status;
    std::string output;  // text its own output must contain
};

TEST_F(RuntimeTest, UnmodifiedProgramsRunAndLeaveNoSlotBound) {
    std::vector<RealProgram> programs = {
        {{"/bin/true"}, 0, ""},
        {{"/bin/false"}, 1, ""},
        {{"ls", "/"}, 0, "\nbin\n"},
        {{"sh", "-c", "echo hi; exit 3"}, 3, "\nhi\n"},
        {{"sh", "-c", "/bin/true && ls / >/dev/null && echo forked"}, 0, "\nforked\n"},
    };
    if (access("/usr/bin/python3", X_OK) == 0)
        programs.push_back({{"/usr/bin/python3", "-c", "import os; print('pypid', os.getpid())"}, 0, "pypid "});
    for (const auto &p : programs) {
        SCOPED_TRACE(p.argv[0] + (p.argv.size() > 1 ? " " + p.argv.back() : ""));
        Child c = vekrun_with_notices(p.argv);
        auto status = c.wait(10000);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(exit_code(*status), p.status) << c.err().substr(0, 2000);
        EXPECT_NE(c.out().find(p.output), std::string::npos) << c.out();
        EXPECT_TRUE(kernel.proc().wait_for_err(unbind_trace(c.pid()), 1000));
        if (p.argv[0].find("python") != std::string::npos) {
            EXPECT_NE(c.out().find("pypid " + last_pm_pid() + "\n"), std::string::npos) << c.out();
        }
    }
    std::string rows = dump();
    EXPECT_EQ(rows.find(" MX"), std::string::npos) << "a slot stayed bound:\n" << rows;
}

// Without a kernel the program still runs main, unbound, and ends normally.
TEST(RuntimeWithoutKernel, ProgramRunsUnboundAndEndsInTime) {
    std::string why;
    ASSERT_TRUE(vektest::ports_free(&why)) << why;
    auto start = std::chrono::steady_clock::now();
    Child c = vekrun_with_notices({rt_probe_path(), "pid"});
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(exit_code(*status), 0);
    EXPECT_NE(c.err().find("ERROR "), std::string::npos);
    // getpid falls back to the Linux pid instead of waiting for an answer.
    std::smatch m;
    std::string out = c.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(pid=(-?\d+) errno=0 linux=(\d+))"))) << out;
    EXPECT_EQ(m[1], m[2]);
}

// vektest carries its own getpid: without a kernel it answers the Linux pid
// as the runtime's does, instead of waiting for ever.
TEST(RuntimeWithoutKernel, VektestsOwnGetpidFallsBackToLibc) {
    std::string why;
    ASSERT_TRUE(vektest::ports_free(&why)) << why;
    Child c = vekrun_with_notices({vektest::bin_path("vektest")});
    ASSERT_TRUE(c.wait_for_out("VEKTEST: sleeping", 5000)) << c.out() << c.err();
    EXPECT_NE(c.out().find("VEKTEST: My VeK pid is " + std::to_string(c.pid()) + "\n"), std::string::npos)
        << c.out();
}

// A Linux pid above 99999 names the process "MX" and the pid's last six
// digits (8 bytes, no terminating zero); below it, "MX" and five digits.
// Each probe runs in a pid namespace of its own, right after the pid set.
TEST(RuntimeWithoutKernel, NamesLongPidsByTheirLastSixDigits) {
    if (geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
    struct Case {
        long last_pid;  // the probe gets the next one
        std::string name;
    } cases[] = {{98, "MX00099"}, {99998, "MX99999"}, {99999, "MX100000"}, {654320, "MX654321"}};
    int checked = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // The shell forks the launcher (the "; :" keeps it from exec'ing it).
        Child c = Child::spawn({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                                "echo $2 > /proc/sys/kernel/ns_last_pid && \"$0\" -q \"$1\" name; :",
                                vektest::bin_path("vekrun"), rt_probe_path(), std::to_string(k.last_pid)});
        auto status = c.wait(5000);
        ASSERT_TRUE(status.has_value());
        if (c.out().find(" linux=" + std::to_string(k.last_pid + 1) + "\n") == std::string::npos) continue;
        ++checked;  // (a host whose pid_max is lower gives another pid)
        EXPECT_NE(c.out().find("self: name=" + k.name + " "), std::string::npos) << c.out() << c.err();
    }
    if (checked == 0) GTEST_SKIP() << "no pid namespace could give the pids asked for";
}

// What the runtime brings into every program: libc and the loader, besides
// its own two libraries (it used to pull in libstdc++, libm and libgcc_s).
TEST(RuntimeFootprint, LddListsLibcAndTheLoaderOnly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized build links its sanitizer's runtime";
#endif
    for (const char *lib : {"libveklib.so", "libkcall.so", "libvekipc.so"}) {
        SCOPED_TRACE(lib);
        Child c = Child::spawn({"/usr/bin/ldd", vektest::lib_path(lib)});
        auto status = c.wait(5000);
        ASSERT_TRUE(status.has_value());
        ASSERT_EQ(exit_code(*status), 0) << c.err();
        std::string out = c.out();
        std::regex dep(R"(^\s*(\S+))");
        std::set<std::string> allowed = {"linux-vdso.so.1", "libkcall.so.1", "libvekipc.so.1", "libc.so.6",
                                         "/lib64/ld-linux-x86-64.so.2"};
        size_t lines = 0;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            std::string line = out.substr(at, end - at);
            at = end == std::string::npos ? out.size() : end + 1;
            std::smatch m;
            if (!std::regex_search(line, m, dep)) continue;
            ++lines;
            EXPECT_TRUE(allowed.count(m[1])) << line;
        }
        EXPECT_GE(lines, 2u) << out;
    }
}

TEST(Vekrun, MissingLibraryOrProgramExits127) {
    Child no_lib = vekrun_child({"/bin/true"}, {"VEK_LIB=/nonexistent/libveklib.so"});
    auto s1 = no_lib.wait(5000);
    ASSERT_TRUE(s1.has_value());
    EXPECT_EQ(exit_code(*s1), 127);
    EXPECT_NE(no_lib.err().find("vekrun:"), std::string::npos);

    Child no_prog = vekrun_child({"no-such-program-vek"});
    auto s2 = no_prog.wait(5000);
    ASSERT_TRUE(s2.has_value());
    EXPECT_EQ(exit_code(*s2), 127);
}

// The launcher's own command line: help and version succeed; a wrong line
// is one error line and status 2.
TEST(Vekrun, OptionsHelpVersionAndWrongLines) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // text each must contain ("" for none)
    } cases[] = {
        {{"--help"}, 0, "usage: vekrun", ""},
        {{"--version"}, 0, "vekrun ", ""},
        {{"-x", "/bin/true"}, 2, "", "vekrun: unknown option '-x'"},
        {{"--notices"}, 2, "", "vekrun: unknown option '--notices'"},
        {{"--notices=", "/bin/true"}, 2, "", "vekrun: --notices= needs a value"},
        {{"--trace=", "/bin/true"}, 2, "", "vekrun: --trace= needs a value"},
        {{}, 2, "", "usage: vekrun"},
        {{"-q"}, 2, "", "usage: vekrun"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.args.empty() ? "(none)" : k.args[0]);
        Child c = vekrun_child(k.args);
        auto status = c.wait(5000);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(exit_code(*status), k.status);
        EXPECT_NE(c.out().find(k.out), std::string::npos) << c.out();
        EXPECT_NE(c.err().find(k.err), std::string::npos) << c.err();
        if (k.status == 2 && k.args.size() > 1) {
            EXPECT_EQ(count(c.err(), "\n"), 1u) << c.err();
        }
    }
}

// A folder of programs for the launcher's search, removed at the end.
class ProgramFolder {
public:
    ProgramFolder() {
        char dir[] = "/tmp/vekrun-XXXXXX";
        if (mkdtemp(dir) != nullptr) path_ = dir;
    }
    ~ProgramFolder() {
        for (const auto &file : files_) unlink(file.c_str());
        for (const auto &folder : folders_) rmdir(folder.c_str());
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }
    // Writes path()/name (its folder made first) with text and mode.
    void add(const std::string &name, const std::string &text, mode_t mode) {
        size_t slash = name.rfind('/');
        std::string folder = path_ + "/" + name.substr(0, slash == std::string::npos ? 0 : slash);
        if (slash != std::string::npos && mkdir(folder.c_str(), 0755) == 0) folders_.push_back(folder);
        std::string file = path_ + "/" + name;
        FILE *f = fopen(file.c_str(), "w");
        if (f == nullptr) return;
        fputs(text.c_str(), f);
        fclose(f);
        chmod(file.c_str(), mode);
        files_.push_back(file);
    }

private:
    std::string path_;
    std::vector<std::string> files_, folders_;
};

// How the launcher finds the program and what environment it hands on, as
// execvp and the C-library launcher did: the PATH search past a refused file,
// 126 and 127, a script without "#!" run by /bin/sh, the default PATH, a
// relative VEK_LIB made absolute, and the order of LD_PRELOAD's entries.
TEST(Vekrun, FindsTheProgramAndHandsOnItsEnvironmentAsExecvpDoes) {
    ProgramFolder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string d = dir.path();
    dir.add("a/tool", "echo not runnable\n", 0644);
    dir.add("b/tool", "#!/bin/sh\necho ran-b \"$@\"\n", 0755);
    dir.add("a/locked", "echo locked\n", 0644);
    dir.add("script", "echo script-ran \"$@\"\n", 0755);
    const std::string lib = vektest::lib_path("libveklib.so");
    const std::string show = " /bin/sh -c 'echo \"preload=$LD_PRELOAD|notices=$VEK_NOTICES|\"'";
    struct Case {
        std::string what, shell;  // shell runs with $0 = vekrun
        std::vector<std::string> env;
        int status;
        std::string out, err;  // text each must contain ("" for none)
    } cases[] = {
        {"PATH search goes past a file it may not run", "exec \"$0\" -q tool x", {"PATH=" + d + "/a:" + d + "/b"},
         0, "ran-b x\n", ""},
        {"only a refused file found: 126", "exec \"$0\" -q locked", {"PATH=" + d + "/a:" + d + "/b"}, 126, "",
         "vekrun: locked: Permission denied\n"},
        {"found nowhere: 127", "exec \"$0\" -q no-such-tool", {"PATH=" + d + "/a:" + d + "/b"}, 127, "",
         "vekrun: no-such-tool: No such file or directory\n"},
        {"an empty PATH entry is the working folder", "cd " + d + "/b && exec \"$0\" -q tool", {"PATH=/nonexistent:"},
         0, "ran-b", ""},
        {"no PATH: the default one", "unset PATH; exec \"$0\" -q echo default-path", {}, 0, "default-path\n", ""},
        {"a script without #! runs with /bin/sh", "exec \"$0\" -q " + d + "/script x y", {}, 0, "script-ran x y\n",
         ""},
        {"... also when found through PATH", "exec \"$0\" -q script z", {"PATH=" + d}, 0, "script-ran z\n", ""},
        {"a folder: 126", "exec \"$0\" -q " + d + "/a", {}, 126, "", "vekrun: " + d + "/a: Permission denied\n"},
        {"a relative VEK_LIB is made absolute", "cd " + vektest::lib_path("") + " && exec \"$0\" -q" + show,
         {"VEK_LIB=./libveklib.so"}, 0, lib + "|notices=none|", ""},
        {"... and resolved", "cd " + d + " && exec \"$0\" --notices=stderr" + show,
         {"VEK_LIB=a/../../../" + vektest::lib_path("libveklib.so").substr(1)}, 0, lib + "|notices=stderr|", ""},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (A sanitized runtime cannot load behind a sanitizer runtime that is not there.)
        {"a sanitizer runtime at the head keeps its place", "exec \"$0\" -q" + show,
         {"LD_PRELOAD=/nonexistent/libasan.so.8 /nonexistent/other.so"}, 0,
         "preload=/nonexistent/libasan.so.8:" + lib + ":/nonexistent/other.so|", ""},
#endif
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Child c = Child::spawn({"/bin/sh", "-c", k.shell, vektest::bin_path("vekrun")}, k.env);
        auto status = c.wait(5000);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(exit_code(*status), k.status) << c.err();
        EXPECT_NE(c.out().find(k.out), std::string::npos) << c.out();
        EXPECT_NE(c.err().find(k.err), std::string::npos) << c.err();
    }
}

TEST(Vekrun, KeepsTheExistingPreloadBehindTheRuntime) {
    Child c = vekrun_child({"/bin/sh", "-c", "echo \"preload=$LD_PRELOAD\""}, {"LD_PRELOAD=/nonexistent/other.so"});
    auto status = c.wait(5000);
    ASSERT_TRUE(status.has_value());
    // (A sanitized build puts its sanitizer's runtime in front of both.)
    std::string expected = vektest::lib_path("libveklib.so") + ":/nonexistent/other.so\n";
    std::string out = c.out();
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

}  // namespace
