"""sendrec_retry against a real kernel: a client keeps retrying a system
name while nobody holds it and is answered by the server that binds it next;
past its deadline the refusal is raised."""
from __future__ import annotations

import threading
import time

import vek

TTY = 5  # the system name "tty": its endpoint is its slot, whoever binds it


def wait_until(condition, seconds: float = 10) -> None:
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "state not reached"
        time.sleep(0.005)


def serve_one(server: vek.Process) -> None:
    m = server.receive()
    m.m_type, m.m1i1 = 2, m.m1i1 + 1
    server.sendnb(m.m_source, m)


def test_a_retry_reaches_the_server_that_binds_the_name_next(kernel):
    replies: list[vek.Message] = []
    with vek.Process("pycli") as me:
        first_seq = me._proc.pseq
        client = threading.Thread(
            target=lambda: replies.append(me.sendrec_retry(TTY, vek.Message(m_type=1, m1i1=41), deadline=20)))
        client.start()
        # Refused at least twice (each attempt spends a sequence number) before anyone holds "tty".
        wait_until(lambda: me._proc.pseq >= first_seq + 2)
        with vek.Process("tty") as server:
            assert server.endpoint == TTY
            serve_one(server)
        client.join(timeout=20)
    assert [(r.m_source, r.m_type, r.m1i1) for r in replies] == [(TTY, 2, 42)]


def test_past_the_deadline_the_refusal_is_raised(kernel):
    with vek.Process("pycli") as me:
        started = time.monotonic()
        try:
            me.sendrec_retry(TTY, vek.Message(m_type=1), deadline=0.2)
        except vek.VekError as refused:
            assert refused.code == vek.EBADSRCDST
        else:
            raise AssertionError("nobody holds tty, yet the call was answered")
        assert time.monotonic() - started >= 0.2, "it gave up before its deadline"
