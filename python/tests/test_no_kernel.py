"""Without a kernel the bind fails at once, by name: nothing hangs."""
import socket
import time

import pytest

import vek


def test_bind_without_a_kernel_raises_and_does_not_hang():
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind(("127.0.0.222", 8000))
    except OSError:
        pytest.skip("a kernel holds the ports")
    finally:
        probe.close()
    start = time.monotonic()
    with pytest.raises(vek.VekError, match="is vekkernel running"):
        vek.Process("nokernel")
    assert time.monotonic() - start < 5, "the bind is bounded (2 s)"
