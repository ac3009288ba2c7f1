// Everything the kernel's layers offer, for the programs that drive its
// handlers in process (the unit tests, the fuzzer, the explorer). The
// kernel's own files include only the layers they use: kernel/README.md
// says which layer may call which.
//
// Threads. The main thread serves the control channel, the IPC server
// thread the IPC channel; the system task runs on a thread of its own and
// reaches the table both as a MINIX process (through its sockets, served by
// the other two) and directly for its liveness pass; the signal thread runs
// the clock's tick and the table dump; the pidfd watch thread reports ended
// processes; the status thread serves vekps and vekweb. The locks and their
// order: proctable.h.
//
// Handlers decide; dispatchers send. A handler returns the datagrams its
// request owes (replies_t) and sends nothing itself; every datagram's
// contents and recipient are decided under kernel_mutex, and each thread's
// datagrams leave in the order decided. The control loop, the liveness pass
// and the pidfd watch send theirs before they release the lock; the IPC
// server stages its under the lock and sends them all in one system call
// before its next receive, with the lock released.
#pragma once

#include "transport.h"
#include "proctable.h"
#include "rendezvous.h"
#include "binding.h"
#include "vekbinders.h"
#include "tasks.h"
#include "vekstatus.h"
#include "servers.h"
