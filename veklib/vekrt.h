// State of the runtime that its own files share; nothing here is exported.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "vek/veklib.h"

#define VEK_HIDDEN __attribute__((visibility("hidden")))

namespace vekrt {

// How far start-up (or the child's rebinding after fork) got. Shutdown undoes
// only what was done, and the wrappers ask the process manager only when bound.
// registered: the kernel gave a slot but the IPC-channel bind failed.
enum class Stage : int { none, channels_open, registered, bound, serving };

VEK_HIDDEN Stage stage();
VEK_HIDDEN void set_stage(Stage s);
// True while the process is bound and its shutdown has not begun.
VEK_HIDDEN bool bound();

// False in a process that does not own the binding in mnxproc: the child of
// a vfork (which shares the parent's memory) or of a fork that bypassed the
// runtime. Such a process must neither unbind nor change the runtime's state.
VEK_HIDDEN bool own_process();

// Undoes what start-up did, as far as it got (stop the container thread,
// unbind, close the channels); the process is then no MINIX process.
VEK_HIDDEN void detach();
// Makes the process a MINIX process again: open, bind, start the container.
// Used by the child of fork and after a failed exec. Failures are logged on
// behalf of func.
VEK_HIDDEN void attach(const char *func);
// attach's steps, which start-up runs with its own between them: open the
// channels; bind (and watch the kernel); start the container. Each logs a
// failure on behalf of func; the first two say whether they succeeded.
VEK_HIDDEN bool open_as(const char *func);
VEK_HIDDEN bool bind_as(const char *func);
VEK_HIDDEN void serve_as(const char *func);
VEK_HIDDEN bool shutting_down();

// Runs the shutdown (stop the container, unbind, close) if no thread has
// begun it yet. Returns false when it had already begun.
VEK_HIDDEN bool shutdown();
// Waits (bounded) until a shutdown that another thread began has ended;
// returns at once when none began or when this thread runs it.
VEK_HIDDEN void await_shutdown();
// Forgets a shutdown begun by the parent (in a child of its own).
VEK_HIDDEN void reset_shutdown();

// Fills p_name from pid: "MX%05d", or "MX" and the last six digits above 99999.
VEK_HIDDEN void set_name(char name[VEK_NAME_LEN], pid_t pid);

// Starts the container thread into cont_tid; 0 or the error number.
VEK_HIDDEN int start_container(const char *func);
// Told by the container thread when it first waits for a request.
VEK_HIDDEN void container_ready();
// Becomes readable when shutdown asks the container thread to stop.
VEK_HIDDEN int container_stop_fd();

// Takes the runtime's private copies of descriptors 1 and 2 (none for one
// that is closed) and points the runtime's lines at them, or where
// VEK_NOTICES says for notices.
VEK_HIDDEN void take_log_fds();
// ipc_open on mnxproc, its sockets then moved to the high range and guarded.
VEK_HIDDEN int open_channels();
// ipc_close on mnxproc, after lifting the guard of its sockets.
VEK_HIDDEN int close_channels();
// Keeps the watch of the kernel's process that the bind opened (every
// receive that waits for the kernel fails once it has ended) among the
// runtime's guarded descriptors; unwatch forgets it.
VEK_HIDDEN void watch_kernel();
VEK_HIDDEN void unwatch_kernel();
// After the kernel refused the process's own endpoint (it was declared dead)
// or ended: let go of the old binding as far as possible and bind afresh.
VEK_HIDDEN void rebind();
// True for a descriptor of the runtime's own (guarded from the program).
VEK_HIDDEN bool is_own(int fd);
// True while fd is still the very file the runtime guarded (not closed, or
// reused for another, behind its back).
VEK_HIDDEN bool still_own(int fd);
// Unguards fd and closes it if it is still the runtime's own.
VEK_HIDDEN void forget_fd(int fd);
// Stops writing lines to, and watching the kernel through, descriptors
// that are no longer the runtime's own.
VEK_HIDDEN void drop_lost_fds();
// Before a call: when the program closed the runtime's sockets behind its
// back, let go of them (never touching what holds their numbers now), then
// (bind_again) bind afresh if the slot could be given back, or run unbound:
// one process never holds two slots.
VEK_HIDDEN void check_descriptors(bool bind_again);
VEK_HIDDEN void guard_fd(int fd);
VEK_HIDDEN void unguard_fd(int fd);
// Moves fd to the runtime's high, close-on-exec range; returns its new number.
VEK_HIDDEN int to_high(int fd);

// libc's own getpid, whatever the program interposes.
VEK_HIDDEN pid_t linux_getpid();

// The last MINIX pid the process manager gave this process (0: none yet);
// the calls that take a pid translate it to the Linux pid.
VEK_HIDDEN pid_t own_minix_pid();
VEK_HIDDEN void remember_minix_pid(pid_t pid);
// In a child: the pid it holds is its parent's, kept among its ancestors'.
VEK_HIDDEN void forget_minix_pid();

// libc's own sigaction, behind the runtime's.
VEK_HIDDEN int linux_sigaction(int sig, const struct sigaction *act, struct sigaction *old);
// Reads VEK_SIGNALS (all: call every registered handler) into the signals' states.
VEK_HIDDEN void read_signal_options();

}  // namespace vekrt
