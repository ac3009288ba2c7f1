// The kernel's shared state and the entry points its modules offer each other.
//
// One mutex, kernel_mutex, serialises every read and write of kproc: the
// control loop, the IPC server, the system task's liveness pass and the table
// dump all take it. It is never held across a blocking receive, nor by the
// kernel's own tasks while they make a MINIX call (the IPC server thread needs
// it to serve that very call).
#pragma once

#include <cstdint>
#include <mutex>

#include "vek/vekminix.h"

// State bits of kproc_t::p_rts_flags. A slot is free when the whole field
// equals SLOT_FREE; 0 means bound and ready.
constexpr uint16_t SLOT_FREE = 0x01;
constexpr uint16_t SENDING = 0x04;
constexpr uint16_t RECEIVING = 0x08;

constexpr int NR_SLOTS = NR_TASKS + NR_PROCS;

struct kproc_t {
    int p_lpid;               // Linux pid of the bound process (spid of its BIND)
    sockaddr_in p_ipc_addr;   // its IPC socket: deliveries and IPC acknowledgements go there
    sockaddr_in p_ctrl_addr;  // its control socket: HELLO, COPYIN, COPYOUT go there
    uint32_t kseq;            // seq of the latest accepted IPC request
    uint32_t pseq;            // seq the next IPC request must carry
    uint32_t hello;           // liveness passes since the last datagram naming it
    uint32_t dead;            // HELLO probes sent since that datagram
    int p_nr;                 // the slot's own process number, never changes
    uint16_t p_rts_flags;     // SLOT_FREE, SENDING, RECEIVING
    kproc_t *p_senders;       // head of the queue of processes blocked sending to it
    kproc_t *p_next_sender;   // next record in the queue this slot stands in
    message p_message;        // pending message of a blocked send
    int p_getfrom_e;          // receiving: the endpoint it waits for, or ANY
    int p_sendto_e;           // sending: the destination endpoint
    char p_name[VEK_NAME_LEN];// no terminating zero when 8 characters long
    int p_endpoint;           // the slot's current endpoint
};

struct priv_t {
    int priv_proc_nr;         // NONE while no process uses the record
    uint16_t priv_id;         // the record's own index
};

struct name2nr_t {
    int p_nr;
    char name[VEK_NAME_LEN];
};

// ---- process table, start-up, control server (proctable.cpp, main.cpp) ----
extern kproc_t kproc[NR_SLOTS];
extern const name2nr_t name2nr[12];
extern priv_t priv[NR_SYS_PROCS];
extern priv_t *ppriv_addr[NR_SYS_PROCS];
extern int kpid;
extern ipc_t ctrl_ipc;            // control channel, owned by the main thread
extern ipc_t ipcs_ipc;            // IPC channel, owned by the IPC server thread
extern std::mutex kernel_mutex;   // guards kproc

inline kproc_t *proc_addr(int p_nr) { return &kproc[p_nr + NR_TASKS]; }
inline bool slot_is_free(const kproc_t *rp) { return rp->p_rts_flags == SLOT_FREE; }

void init_proc_table();           // all 104 slots free, endpoint = process number
void init_priv();
int init_kernel();
int check_endpoint(int endpoint); // process number of a bound slot, or NONE
int get_p_nr(ipc_t *ipc);
int do_bind(ipc_t *ipc);
int do_unbind(ipc_t *ipc);
int do_badrqst(ipc_t *ipc);
// Frees a slot (unbind or death): unlinks it from the sender queue it stands
// in and answers EBADSRCDST to processes blocked on it. Caller holds the lock.
void free_slot(kproc_t *rp);
// Serves one control-channel request held in ctrl->vekmsg (main thread).
void ctrl_dispatch(ipc_t *ctrl);
// Resets hello and dead of the bound slot that endpoint names, when from is one of its recorded
// addresses: a datagram from a foreign socket is no sign of its life.
void reset_liveness_from(int endpoint, const sockaddr_in *from);

// ---- kernel-side transport (svripc.cpp) ----
int svr_open(ipc_t *ctrl, ipc_t *ipcs);
int svr_send(ipc_t *ipc);
int svr_rcv(ipc_t *ipc);          // drops datagrams shorter than 60 bytes
int svr_close(ipc_t *ctrl, ipc_t *ipcs);
int svr_data_send(ipc_t *ipc, const char *data, int len);
int svr_data_rcv(ipc_t *ipc, char *buf, int size);

// ---- IPC server and request checks (vekipcsvr.cpp, vekproc.cpp) ----
extern vek_proc_t ipcs_proc;
void *ipcsvr_thread(void *arg);
void init_ipcsvr();
void ipc_dispatch(ipc_t *ipcs);   // serves one IPC-channel request (takes the lock)
int ipc_bind(ipc_t *ipc);
int check_registered(kproc_t *rp, ipc_t *ipc);
int check_sequence(kproc_t *rp, ipc_t *ipc);
int check_sameproc(kproc_t *rp, ipc_t *ipc);
int check_notready(kproc_t *rp, ipc_t *ipc);
int vek_mini_send(ipc_t *ipc);
int vek_mini_receive(ipc_t *ipc);
int vek_mini_sendrec(ipc_t *ipc);
int vek_mini_notify(ipc_t *ipc);

// ---- kernel tasks (vekclock.cpp, veksystem.cpp, vekdump.cpp, veksignal.cpp) ----
extern vek_proc_t veksys;         // the system task's descriptor
extern vek_proc_t vekck;          // the clock task's descriptor
extern char copybuf[VEK_BUF_SIZE];
void *systask_thread(void *arg);
int init_systask();
int do_times(message *m);
int do_hello();
void init_clock();
int set_clock_handler();
void clock_handler(int sig);      // the tick; runs on the signal thread
void do_clocktick();
int do_synclinux();
int walltime();
int get_uptime();
// Sends HELLO, COPYIN or COPYOUT to the slot's container; nbytes goes into
// m1i1 of a copy of p_message for the copies. Caller holds the lock.
int send_container(kproc_t *rp, int code, int nbytes);
void sigusr1(int sig);            // the table dump; runs on the signal thread
int do_copyin(ipc_t *ctrl);
int do_copyout(ipc_t *ctrl);
// Datagrams that reached the control socket while a COPYOUT block was awaited;
// the control loop serves them first, in arrival order. True when one was
// put into ctrl (its sender's liveness counters are reset as by svr_rcv).
bool ctrl_backlog_pop(ipc_t *ctrl);
// SIGALRM and SIGUSR1 are blocked in every kernel thread; call before any
// thread starts. The signal thread then runs the tick and the dump.
void block_kernel_signals();
int start_signal_thread();
