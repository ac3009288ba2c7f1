// vekheal: the self-healing demo's driver. Two clients increment the
// counter service in a loop with numbered increments while the service is
// killed with SIGKILL and stopped with SIGSTOP; vekrs restarts it each
// time. Each restart is shown with its downtime (from the signal to the
// first answered request), and at the end every increment must be counted
// exactly once.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "counter.h"
#include "vek/kcall.h"

namespace {

constexpr int kRetryMs = 15000;  // a stopped service is found by its heartbeat first

struct Options {
    std::string service = "fs";
    int kills = 3;
    int stops = 1;
    int gap_ms = 1500;  // the clients' run between two disruptions
};

long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void pause_ms(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

// The endpoint of a system name, from rs's list; its entry in *e.
bool rs_entry(vek_proc_t *self, const std::string &name, rs_entry_t *e) {
    for (int i = 0;; i++) {
        message m;
        memset(&m, 0, sizeof m);
        m.m_type = RS_LIST;
        m.m_u.m_m1.m1i1 = i;
        if (mnx_sendrec_retry(RS_PROC_NR, &m, 2000, self) != 0 || m.m_type != 0) return false;
        memcpy(e, &m.m_u, sizeof *e);
        if (strncmp(e->name, name.c_str(), sizeof e->name) == 0) return true;
    }
}

// A READ that may wait for the service's next incarnation; 0 or the failure.
int read_counter(vek_proc_t *self, int endpoint, message *m) {
    memset(m, 0, sizeof *m);
    m->m_type = COUNTER_READ;
    int rcode = mnx_sendrec_retry(endpoint, m, kRetryMs, self);
    return rcode != 0 ? rcode : m->m_type;
}

struct Client {
    int id = 0;
    int endpoint = 0;
    std::atomic<int> acked{0};     // increments answered so far
    std::atomic<int> failure{0};   // the result that stopped it
    vek_proc_t self{};
};

std::atomic<bool> g_stop{false};

void run_client(Client *c) {
    for (int n = 1; !g_stop; n++) {
        message m;
        memset(&m, 0, sizeof m);
        m.m_type = COUNTER_INCREMENT;
        m.m_u.m_m1.m1i1 = c->id;
        m.m_u.m_m1.m1i2 = n;
        int rcode = mnx_sendrec_retry(c->endpoint, &m, kRetryMs, &c->self);
        if (rcode == 0 && m.m_type != 0) rcode = m.m_type;
        if (rcode == 0 && m.m_u.m_m1.m1i2 != n) rcode = -1;  // answered for another number
        if (rcode != 0) {
            fprintf(stderr, "vekheal: client %d, increment %d: rcode %d\n", c->id + 1, n, rcode);
            c->failure = rcode;
            return;
        }
        c->acked = n;
    }
}

// Waits until every client has been answered once more (they are running).
void await_progress(Client *clients) {
    int before[COUNTER_CLIENTS];
    for (int i = 0; i < COUNTER_CLIENTS; i++) before[i] = clients[i].acked;
    for (int i = 0; i < COUNTER_CLIENTS; i++)
        while (clients[i].acked == before[i] && clients[i].failure == 0) pause_ms(1);
}

// One disruption: the signal, then the time until a request is answered.
long disrupt(vek_proc_t *self, const Options &o, int sig, int round) {
    rs_entry_t before, after;
    if (!rs_entry(self, o.service, &before) || before.pid <= 0) {
        fprintf(stderr, "vekheal: rs does not list a running %s\n", o.service.c_str());
        return -1;
    }
    long t0 = now_ms();
    kill(before.pid, sig);
    message m;
    if (int rcode = read_counter(self, before.endpoint, &m); rcode != 0) {
        fprintf(stderr, "vekheal: %s not back: rcode %d\n", o.service.c_str(), rcode);
        return -1;
    }
    long downtime = now_ms() - t0;
    rs_entry(self, o.service, &after);
    printf("vekheal: %d. %s %s (pid %d): answering again after %ld ms, pid %d, restart %d, count %d\n",
           round, sig == SIGKILL ? "SIGKILL" : "SIGSTOP", o.service.c_str(), int(before.pid), downtime,
           int(after.pid), after.restarts, m.m_u.m_m1.m1i1);
    return downtime;
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--service" && has_value) o->service = argv[++i];
        else if (a == "--kills" && has_value) o->kills = atoi(argv[++i]);
        else if (a == "--stops" && has_value) o->stops = atoi(argv[++i]);
        else if (a == "--gap-ms" && has_value) o->gap_ms = atoi(argv[++i]);
        else return false;
    }
    return true;
}

// The final count against the clients' answered increments.
bool account(vek_proc_t *self, int endpoint, Client *clients) {
    message m;
    if (int rcode = read_counter(self, endpoint, &m); rcode != 0) return false;
    int count = m.m_u.m_m1.m1i1, last[2] = {m.m_u.m_m1.m1i2, m.m_u.m_m1.m1i3};
    int sum = clients[0].acked + clients[1].acked;
    printf("vekheal: client 1 answered %d increments, client 2 %d; the counter holds %d (last numbers %d, %d)\n",
           int(clients[0].acked), int(clients[1].acked), count, last[0], last[1]);
    bool right = count == sum && last[0] == clients[0].acked && last[1] == clients[1].acked;
    printf("vekheal: %s\n", right ? "every increment counted exactly once"
                                  : "WRONG: increments lost or counted twice");
    return right && clients[0].failure == 0 && clients[1].failure == 0;
}

void summarise(std::vector<long> kill_downtimes) {
    if (kill_downtimes.empty()) return;
    std::sort(kill_downtimes.begin(), kill_downtimes.end());
    printf("bench: heal_downtime_ms median=%ld max=%ld n=%zu (SIGKILL to first answered request; target <= 200)\n",
           kill_downtimes[kill_downtimes.size() / 2], kill_downtimes.back(), kill_downtimes.size());
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: vekheal [--service NAME] [--kills N] [--stops N] [--gap-ms MS]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    static vek_proc_t self;
    if (mnx_open("vekheal", &self) != 0) return 1;
    rs_entry_t svc;
    message m;
    if (!rs_entry(&self, o.service, &svc) || read_counter(&self, svc.endpoint, &m) != 0) {
        fprintf(stderr, "vekheal: no %s under vekrs answers\n", o.service.c_str());
        return 1;
    }
    static Client clients[COUNTER_CLIENTS];
    std::vector<std::thread> threads;
    for (int i = 0; i < COUNTER_CLIENTS; i++) {
        clients[i].id = i;
        clients[i].endpoint = svc.endpoint;
        if (mnx_open(("client" + std::to_string(i + 1)).c_str(), &clients[i].self) != 0) return 1;
        threads.emplace_back(run_client, &clients[i]);
    }
    std::vector<long> kill_downtimes;
    bool healed = true;
    for (int round = 1; round <= o.kills + o.stops && healed; round++) {
        pause_ms(o.gap_ms);
        await_progress(clients);
        int sig = round <= o.kills ? SIGKILL : SIGSTOP;
        long downtime = disrupt(&self, o, sig, round);
        healed = downtime >= 0;
        if (healed && sig == SIGKILL) kill_downtimes.push_back(downtime);
    }
    await_progress(clients);
    g_stop = true;
    for (std::thread &t : threads) t.join();
    bool right = healed && account(&self, svc.endpoint, clients);
    summarise(kill_downtimes);
    for (Client &c : clients) mnx_close(&c.self);
    mnx_close(&self);
    return right ? 0 : 1;
}
