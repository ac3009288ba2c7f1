"""The liveness cycle in real time: a server made with the helper (the C
echo example, mnx_open) and a Python server (vek.Process) stay bound past
the sixth liveness pass, where a silent process bound after them is freed
at its fifth; a plain SEND, which waits for no answer, stops neither.
One run of about a minute checks both servers."""
from __future__ import annotations

import os
import socket
import struct
import subprocess
import threading
import time

import pytest
from conftest import BIN, TEST_BIN

import vek

pytestmark = pytest.mark.slow

HEADER = struct.Struct("<iiIiii")  # code, spid, seq, p_nr, p_endpoint, srcdst; then the message
BIND, HELLO, BIND_ACK, HELLO_ACK = 0xFF01, 0xFF03, 0xFF81, 0xFF83
ECHO_REQUEST, ECHO_REPLY = 1, 2


class RawProcess:
    """A process played datagram by datagram: bound on both channels, then
    answering HELLO (a witness of the passes) or staying silent (a canary)."""

    def __init__(self, name: str, answer: bool) -> None:
        self.ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ipc = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ctl.connect(("127.0.0.222", 8000))
        self.ipc.connect(("127.0.0.222", 8001))
        name_bytes = name.encode().ljust(14, b"\0")
        body = struct.pack("<ii", 0, 0) + bytes(12) + name_bytes + bytes(2)  # m3ca1 at 12 of m_u
        ack = self._exchange(self.ctl, HEADER.pack(BIND, os.getpid(), 0, 0, 0, 0) + body)
        self.p_nr, self.endpoint = ack[3], ack[4]
        self._exchange(self.ipc, HEADER.pack(BIND, os.getpid(), 1, self.p_nr, self.endpoint, 0) + body)
        self.hellos = 0
        self.answer = answer
        threading.Thread(target=self._serve, daemon=True).start()

    @staticmethod
    def _exchange(sock: socket.socket, request: bytes) -> tuple:
        sock.settimeout(2)
        sock.send(request)
        answer = HEADER.unpack_from(sock.recv(60))
        assert answer[0] == BIND_ACK, f"BIND answered {answer[0]}"
        sock.settimeout(None)
        return answer

    def _serve(self) -> None:
        while True:
            data = self.ctl.recv(60)
            code = HEADER.unpack_from(data)[0]
            if code != HELLO:
                continue
            self.hellos += 1
            if self.answer:  # the probe's message goes back as it came
                self.ctl.send(HEADER.pack(HELLO_ACK, os.getpid(), 0, self.p_nr, self.endpoint, 0) + data[24:60])


def round_trip(server: int, text: bytes) -> None:
    with vek.Process("pycli") as me:
        reply = me.sendrec(server, vek.Message(m_type=ECHO_REQUEST, m3ca1=text))
    assert (reply.m_type, reply.m3ca1) == (ECHO_REPLY, text)


def c_client(server: int) -> None:
    run = subprocess.run([str(TEST_BIN / "echo_client"), str(server), "1"], capture_output=True,
                         text=True, timeout=20)
    assert run.returncode == 0, run.stdout


def hostile_send(server: int) -> None:
    run = subprocess.run([str(BIN / "vekcall"), "call", "--send", str(server), str(ECHO_REQUEST)],
                         capture_output=True, text=True, timeout=10)
    assert run.returncode == 0 and "SEND_ACK" in run.stdout, run.stdout + run.stderr


def wait_until(condition, seconds: float, what: str) -> None:
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, what
        time.sleep(0.2)


def test_helper_and_python_servers_stay_bound_past_the_sixth_pass(c_echo_server, py_echo_server):
    c_server, py_server = c_echo_server.endpoint(), py_echo_server.endpoint()
    for server in (c_server, py_server):
        hostile_send(server)
    round_trip(c_server, b"before")
    c_client(py_server)

    # Bound after the servers' last datagram, the canary first: when the
    # witness has had its second probe (its sixth pass), the canary and the
    # servers have been silent at least as long.
    canary = RawProcess("canary", answer=False)
    witness = RawProcess("witness", answer=True)
    wait_until(lambda: witness.hellos >= 2, 100, "the witness saw no probe of a sixth pass")
    assert canary.hellos >= 2, "the canary was probed and did not answer"
    with vek.Process("pycli") as me, pytest.raises(vek.VekError) as freed:
        me.sendrec(canary.endpoint, vek.Message(m_type=1))
    assert freed.value.name == "EBADSRCDST", "the silent canary is freed at its fifth pass"

    round_trip(c_server, b"after")
    c_client(py_server)
    assert c_echo_server.proc.poll() is None and py_echo_server.proc.poll() is None
