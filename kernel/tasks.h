// The kernel's tasks layer: the kernel's own tasks as MINIX processes
// (vektask.cpp), the system task (veksystem.cpp), the clock (vekclock.cpp),
// the signal thread (veksignal.cpp) that runs the tick and the table dump
// (vekdump.cpp), and the kernel's requests to a process's container with
// the data copies that follow (vekcopy.cpp).
#pragma once

#include "proctable.h"

// ---- container requests and data copies (vekcopy.cpp) ----
// Sends HELLO, COPYIN or COPYOUT to the slot's container; nbytes goes into
// m1i1 of a copy of p_message for the copies. 0 or the send's result.
// Caller holds the lock.
int send_container(kproc_t *rp, int code, int nbytes);
int do_copyin(ipc_t *ctrl);
int do_copyout(ipc_t *ctrl);
// Takes a datagram of len bytes from from as the COPYOUT block awaited from
// that address, if one is. True when taken. Takes the lock.
bool take_copy_block(const sockaddr_in &from, const char *data, int len);
// Notes every awaited block whose deadline has passed (an error line each);
// the milliseconds until the next deadline, or -1 when none is awaited.
// Caller holds the lock.
int expire_copy_waits();
// How many COPYOUT blocks the kernel gave up waiting for.
extern unsigned long copy_waits_expired;

// ---- the table dump (vekdump.cpp) ----
// The kernel's SIGUSR1 action; runs on the signal thread. (The runtime's
// handler of the same name is veklib's, declared in vek/veklib.h: this one
// has C++ linkage, so the two never meet.)
void sigusr1(int sig);

// ---- the kernel's own tasks as processes (vektask.cpp) ----
// Whose lines a task's binding writes, and the kernel's name in its trace.
struct task_lines_t {
    const char *module;
    const char *func;
    const char *kernel_name;
};
// Binds a kernel task as the MINIX process name: the descriptor filled in
// with the kernel's pid, its channels opened, the bind made. 0, or the
// failing call's result (after its error line).
int bind_task(vek_proc_t *proc, const char *name, const task_lines_t &lines);
// The system task reports its set-up and the clock's: 0, or the failing
// step's code. Once.
void tasks_set_up(int rc);
// True once the set-up is reported, with its result in *rc.
bool tasks_result(int *rc);

// ---- system task (veksystem.cpp) ----
extern vek_proc_t veksys;         // the system task's descriptor
void *systask_thread(void *arg);
int init_systask();
bool do_times(message *m);        // true: answer m to its sender
bool do_hello();

// ---- clock task (vekclock.cpp) ----
extern vek_proc_t vekck;          // the clock task's descriptor
int init_clock();                 // 0, or the failing step's code
int set_clock_handler();
void clock_handler(int sig);      // the tick; runs on the signal thread
void do_clocktick();
int do_synclinux();
int walltime();

// ---- kernel signals (veksignal.cpp) ----
// SIGALRM and SIGUSR1 are blocked in every kernel thread; call before any
// thread starts. The signal thread then runs the tick and the dump.
void block_kernel_signals();
int start_signal_thread();
