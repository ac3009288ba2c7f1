// vekdeadlock: a deliberate deadlock to look at. Binds one process per name
// given (threads of this program, each with sockets of its own, through the
// call library) and has each sendrec to the next, the last to the first, so
// that none can ever be answered. Runs until SIGINT or SIGTERM; the kernel
// frees the slots when it ends.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vek/kcall.h"

namespace {

constexpr const char *kUsage =
    "usage: vekdeadlock NAME NAME [NAME...]\n"
    "Binds a process under each NAME (at most 8 characters) and has each sendrec\n"
    "to the next, the last to the first: a deadlock that vekps names. Runs until\n"
    "SIGINT or SIGTERM.\n";

bool bind_as(vek_proc_t *p, const char *name)
{
    if (ipc_open(p) != 0)
        return false;
    p->p_pid = getpid();
    std::strncpy(p->p_name, name, VEK_NAME_LEN);
    return mnx_bind(p) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "vekdeadlock: needs at least two names (try 'vekdeadlock --help')\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the callers' threads inherit it

    std::vector<vek_proc_t> procs(size_t(argc - 1));
    for (size_t i = 0; i < procs.size(); i++) {
        if (std::strlen(argv[i + 1]) > VEK_NAME_LEN || !bind_as(&procs[i], argv[i + 1])) {
            std::fprintf(stderr, "vekdeadlock: cannot bind '%s'\n", argv[i + 1]);
            return 1;
        }
    }
    std::string chain;
    for (size_t i = 0; i < procs.size(); i++)
        chain += std::string(argv[i + 1]) + "(" + std::to_string(procs[i].p_nr) + ") → ";
    std::printf("vekdeadlock: %s%s(%d), each in sendrec to the next\n", chain.c_str(), argv[1],
                procs[0].p_nr);
    std::fflush(stdout);
    for (size_t i = 0; i < procs.size(); i++) {
        vek_proc_t *self = &procs[i];
        int next = procs[(i + 1) % procs.size()].p_endpoint;
        std::thread([self, next] {
            message m{};
            m.m_type = 1;
            mnx_sendrec(next, &m, self);  // never answered while the cycle stands
        }).detach();
    }
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
