"""A MINIX process: bind, the message calls, unbind.

Binding, the thread that answers the kernel's probes and copy requests, and
unbinding are the C library's own (mnx_open, mnx_close). The calls that
wait (send, sendnb, receive, sendrec) build their request in the descriptor
and send it with the C transport, as libkcall does, but wait for the answer
here, in select(): a wait inside a C call cannot be interrupted by Python's
signal handling (the transport repeats an interrupted receive), and Ctrl-C
must end a blocked receive.
"""
from __future__ import annotations

import collections
import ctypes
import os
import select
import signal
import time
from typing import Optional

from . import _wire
from ._lib import Proc, load
from .message import Message

_lib = load()
_CALL_NAMES = {_wire.SEND: "send", _wire.SENDNB: "sendnb", _wire.RECEIVE: "receive",
               _wire.SENDREC: "sendrec"}


class VekError(OSError):
    """A call refused by the kernel or failed in the transport.

    ``code`` is the negative result (EBADSRCDST is -103), ``name`` its name
    ("EBADSRCDST"; "socket error" for a failed socket call)."""

    def __init__(self, call: str, code: int, hint: str = "") -> None:
        self.code = code
        self.name = _wire.ERROR_NAMES.get(code, "socket error" if code == -1 else f"code {code:#x}")
        super().__init__(f"{call}: {self.name} ({code}){hint}")


def trace(enabled: bool) -> None:
    """Show (True) or hide (False, the default unless VEK_TRACE is set) the
    C library's trace and error lines on standard error. Failures raise
    VekError either way."""
    _lib.vek_log_set_fds(1, 2 if enabled else -1)


if not os.environ.get("VEK_TRACE"):  # set, the library sends them where it says
    trace(False)


class _Pending:
    """A request whose wait was interrupted: its answer may still come."""

    def __init__(self, code: int, other: int, seq: int) -> None:
        self.code, self.other, self.seq = code, other, seq


class Process:
    """A bound MINIX process. Use it as a context manager, or call unbind().

    ``Process("pyecho")`` binds under that name (at most 8 bytes; the names of
    the system processes, such as "pm", are for system servers) and answers
    the kernel's liveness probes from a thread of the C library, so the
    process may wait in receive() as long as it likes."""

    def __init__(self, name: str = "python") -> None:
        self._proc = Proc()
        self._bound = False
        self._pending: Optional[_Pending] = None      # sent, answer not read yet
        self._interrupted: Optional[_Pending] = None  # left by Ctrl-C for another call
        self._late: collections.deque[Message] = collections.deque()
        rc = _lib.mnx_open(name.encode()[:8], ctypes.byref(self._proc))
        if rc != 0:
            raise VekError("bind", rc, " (is vekkernel running?)" if rc in (-1, _wire.VEK_ETIMEDOUT) else "")
        self._bound = True

    @property
    def endpoint(self) -> int:
        """The endpoint other processes send to."""
        return self._proc.p_endpoint

    @property
    def nr(self) -> int:
        """The MINIX process number."""
        return self._proc.p_nr

    def __enter__(self) -> "Process":
        return self

    def __exit__(self, *exc: object) -> None:
        self.unbind()

    def __del__(self) -> None:
        # A process dropped without unbind(): give the slot back now rather
        # than when the kernel sees the program end. Errors cannot be raised here.
        if getattr(self, "_bound", False):
            try:
                self.unbind()
            except Exception:
                pass

    def unbind(self) -> None:
        """Stop answering probes, give the slot back, close the channels."""
        if not self._bound:
            return
        self._bound = False
        rc = _lib.mnx_close(ctypes.byref(self._proc))
        if rc != 0:
            raise VekError("unbind", rc)

    def send(self, dest: int, msg: Message) -> None:
        """Send msg to dest; block until dest has received it."""
        self._call(_wire.SEND, dest, msg, _wire.SEND_ACK)

    def sendnb(self, dest: int, msg: Message) -> None:
        """Send msg to dest only if dest waits for it now (ENOTREADY otherwise,
        and the message is dropped); never blocks. How a server answers."""
        self._call(_wire.SENDNB, dest, msg, _wire.SEND_ACK)

    def receive(self, src: int = _wire.ANY) -> Message:
        """Wait for a message from src (default: anybody). Ctrl-C interrupts
        the wait; the receive stays posted in the kernel, and the next
        receive() from the same source takes its message."""
        for i, m in enumerate(self._late):
            if src in (_wire.ANY, m.m_source):
                del self._late[i]
                return m
        pending = self._pending
        if pending and pending.code == _wire.RECEIVE and pending.other == src:
            return self._await(pending.seq, "receive", _wire.RECEIVE_ACK)
        return self._call(_wire.RECEIVE, src, None, _wire.RECEIVE_ACK)

    def sendrec(self, dest: int, msg: Message) -> Message:
        """Send msg to dest and wait for its reply, which is returned."""
        return self._call(_wire.SENDREC, dest, msg, _wire.RECEIVE_ACK)

    def sendrec_retry(self, dest: int, msg: Message, deadline: float = 5.0) -> Message:
        """sendrec() for a client of a server that vekrs restarts (as
        mnx_sendrec_retry in C): a refusal with EBADSRCDST, the partner's slot
        being free, is retried with the same message after a pause doubling
        from 1 ms to 20 ms, until deadline seconds have passed; then that
        VekError is raised. Any other refusal is raised at once. A system
        name keeps its endpoint across restarts, so a retry reaches the new
        incarnation. A request served just before its server died may arrive
        twice: number those that must count once."""
        end = time.monotonic() + deadline
        pause = 0.001
        while True:
            try:
                return self.sendrec(dest, msg)
            except VekError as refused:
                left = end - time.monotonic()
                if refused.code != _wire.EBADSRCDST or left <= 0:
                    raise
            time.sleep(min(pause, left))
            pause = min(pause * 2, 0.020)

    def notify(self, dest: int, msg: Optional[Message] = None) -> None:
        """Notify dest; never waits, never learns whether it was delivered."""
        rc = _lib.mnx_notify(dest, ctypes.byref(msg or Message()), ctypes.byref(self._proc))
        if rc != 0:
            raise VekError(f"notify {dest}", rc)

    # ---- the calls that wait for an answer ----------------------------------

    def _call(self, code: int, other: int, msg: Optional[Message], want: int) -> Message:
        """Build the request as libkcall does (its number is spent at once,
        whatever happens to it), send it, wait for its answer. Ctrl-C is held
        from building to sending, so that a request that went out is always
        recorded as pending until its answer is in."""
        if not self._bound:
            raise VekError("call", _wire.EBADSRCDST, ": the process is not bound")
        name = f"{_CALL_NAMES[code]} {other}"
        held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            seq = self._send_request(code, other, msg, name)
            if self._pending is not None:  # an interrupted call, whose answer may still come
                self._interrupted = self._pending
            self._pending = _Pending(code, other, seq)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)  # a held Ctrl-C raises here
        return self._await(seq, name, want)

    def _send_request(self, code: int, other: int, msg: Optional[Message], name: str) -> int:
        p = self._proc
        r = p.sipc.vekmsg
        seq = p.pseq
        r.code, r.spid, r.seq = code, p.p_pid, seq
        r.p_nr, r.p_endpoint, r.srcdst = p.p_nr, p.p_endpoint, other
        if msg is not None:
            r.mnxmsg = msg
        p.pseq = (seq + 1) & 0xFFFFFFFF
        rc = _lib.ipc_send(ctypes.byref(p.sipc))
        if rc != 0:
            raise VekError(name, rc)
        return seq

    def _await(self, seq: int, what: str, want: int) -> Message:
        """The answer to request seq. Answers to older requests are those of
        an interrupted call or the refusal of a notify: a late message for an
        interrupted receive is kept for the next receive(), the rest skipped."""
        p = self._proc
        while True:
            select.select([p.ripc.socket], [], [])  # Ctrl-C raises KeyboardInterrupt here
            rc = _lib.ipc_rcv(ctypes.byref(p.ripc))
            if rc != 0:
                raise VekError(what, rc)
            a = p.ripc.vekmsg
            if ((a.seq - seq) & 0xFFFFFFFF) >= 0x80000000:  # older than this request
                self._take_late(a)
                continue
            self._pending = None
            reply = Message.from_buffer_copy(a.mnxmsg)
            if a.code != want:
                hint = ""
                if a.code == _wire.ENOTREADY and self._interrupted is not None:
                    hint = ": an interrupted call still waits in the kernel (receive() takes its message)"
                raise VekError(what, a.code, hint)
            return reply

    def _take_late(self, a: "ctypes.Structure") -> None:
        pending = self._interrupted
        if pending is None or a.seq != pending.seq:
            return  # a stale refusal of a notify: nobody waits for it
        self._interrupted = None
        if pending.code == _wire.RECEIVE and a.code == _wire.RECEIVE_ACK:
            self._late.append(Message.from_buffer_copy(a.mnxmsg))
