"""The package against a real kernel: Python and C talking to each other,
refusals raised by name, Ctrl-C in a blocked receive, the context manager."""
from __future__ import annotations

import signal
import subprocess
from pathlib import Path

import pytest
from conftest import BIN, TEST_BIN, python_program, wait_for

import vek

ECHO_REQUEST, ECHO_REPLY = 1, 2  # examples/echo_server/echo.h


def test_python_client_and_c_echo_server(c_echo_server):
    server = c_echo_server.endpoint()
    with vek.Process("pycli") as me:
        for n in range(1, 4):
            text = f"ping {n}".encode()
            reply = me.sendrec(server, vek.Message(m_type=ECHO_REQUEST, m3ca1=text))
            assert (reply.m_source, reply.m_type, reply.m3ca1, reply.m3i1) == (server, ECHO_REPLY, text, n)


def test_c_client_and_python_echo_server(py_echo_server):
    server = py_echo_server.endpoint()
    run = subprocess.run([str(TEST_BIN / "echo_client"), str(server), "3"], capture_output=True,
                         text=True, timeout=20)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "echo_client: 3 of 3 replies ok" in run.stdout


def test_a_plain_send_does_not_wedge_the_python_server(py_echo_server):
    server = py_echo_server.endpoint()
    hostile = subprocess.run([str(BIN / "vekcall"), "call", "--send", str(server), str(ECHO_REQUEST)],
                             capture_output=True, text=True, timeout=10)
    assert hostile.returncode == 0 and "SEND_ACK" in hostile.stdout, hostile.stdout + hostile.stderr
    with vek.Process("pycli") as me:
        reply = me.sendrec(server, vek.Message(m_type=ECHO_REQUEST, m3ca1=b"after"))
    assert (reply.m_type, reply.m3ca1) == (ECHO_REPLY, b"after")


@pytest.mark.parametrize("dest, why", [(1, "fs: a system name nobody holds"),
                                       (35555, "a user slot nobody holds")])
def test_a_refusal_is_raised_by_name(kernel, dest, why):
    with vek.Process("pycli") as me:
        with pytest.raises(vek.VekError) as refused:
            me.sendrec(dest, vek.Message(m_type=1))
        assert (refused.value.name, refused.value.code) == ("EBADSRCDST", vek.EBADSRCDST), why
        assert "EBADSRCDST" in str(refused.value)
        # The refused request spent its number, as in the C library: the next call is in step.
        with pytest.raises(vek.VekError, match="EBADSRCDST"):
            me.send(me.endpoint, vek.Message())


def test_leaving_the_with_block_unbinds(kernel):
    with vek.Process("gone") as gone:
        endpoint = gone.endpoint
    with vek.Process("pycli") as me, pytest.raises(vek.VekError) as refused:
        me.sendrec(endpoint, vek.Message(m_type=1))
    assert refused.value.name == "EBADSRCDST"


RECEIVER = """
import vek
with vek.Process("pyrecv") as me:
    try:
        print("endpoint", me.endpoint, flush=True)
        me.receive()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    m = me.receive()  # takes the message of the receive that was interrupted
    print("got", m.m_type, m.m1i1, flush=True)
    try:
        me.sendrec(1, vek.Message())  # in step with the kernel: refused for its partner only
    except vek.VekError as e:
        print("then", e.name, flush=True)
"""


def test_ctrl_c_interrupts_a_blocked_receive_and_the_next_receive_takes_its_message(kernel, tmp_path: Path):
    script = tmp_path / "receiver.py"
    script.write_text(RECEIVER)
    receiver = python_program(script, out=tmp_path / "receiver.out")
    try:
        endpoint = receiver.endpoint()
        wait_for(receiver.out, "endpoint")
        receiver.proc.send_signal(signal.SIGINT)
        wait_for(receiver.out, "interrupted")
        sent = subprocess.run([str(BIN / "vekcall"), "call", "--send", str(endpoint), "9", "m1i1=5"],
                              capture_output=True, text=True, timeout=10)
        assert sent.returncode == 0, sent.stdout + sent.stderr
        assert receiver.proc.wait(timeout=10) == 0
        # No EBADSEQ, no ENOTREADY: the process stayed in step with the kernel.
        assert "interrupted\ngot 9 5\nthen EBADSRCDST\n" in receiver.out.read_text()
    finally:
        receiver.stop()
