"""Fixtures: the real vekkernel (on the fixed ports, stopped by its pid) and
programs of the build tree. The build tree's bin folder comes from
$VEK_BIN_DIR, the library from $VEK_LIBKCALL (ctest sets both)."""
from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Iterator

import pytest

HERE = Path(__file__).resolve().parent
PYTHON_DIR = HERE.parent
SOURCE_DIR = PYTHON_DIR.parent
BIN = Path(os.environ.get("VEK_BIN_DIR", SOURCE_DIR / "build" / "bin"))
TEST_BIN = BIN.parent / "tests" / "bin"
os.environ.setdefault("VEK_LIBKCALL", str(BIN.parent / "lib" / "libkcall.so"))
sys.path.insert(0, str(PYTHON_DIR))


def wait_for(path: Path, text: str, seconds: float = 10) -> str:
    """The content of path once it contains text (polled); fails after seconds."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        content = path.read_text() if path.exists() else ""
        if text in content:
            return content
        time.sleep(0.05)
    pytest.fail(f"{path.name}: no {text!r} within {seconds} s; so far: {content!r}")


class Program:
    """A program started in the background, its output in a file, stopped by pid."""

    def __init__(self, argv: list[str], out: Path, env: dict[str, str] | None = None) -> None:
        self.out = out
        self.proc = subprocess.Popen(argv, stdout=out.open("w"), stderr=subprocess.DEVNULL,
                                     env={**os.environ, **(env or {})})

    def endpoint(self) -> int:
        """The endpoint the server printed ("...endpoint N")."""
        line = wait_for(self.out, "endpoint").split("endpoint", 1)[1].split("\n", 1)[0]
        return int(line.split()[-1])

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


def python_program(script: Path, *args: str, out: Path) -> Program:
    """A Python script of this package run with Debian's interpreter."""
    return Program([sys.executable, "-u", str(script), *args], out,
                   env={"PYTHONPATH": str(PYTHON_DIR)})


@pytest.fixture(scope="module")
def kernel(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Program]:
    out = tmp_path_factory.mktemp("kernel") / "kernel.out"
    k = Program([str(BIN / "vekkernel")], out)
    try:
        wait_for(out, "VEKKERNEL IPC server initialized", 5)
        yield k
    finally:
        k.stop()


@pytest.fixture
def c_echo_server(kernel: Program, tmp_path: Path) -> Iterator[Program]:
    server = Program([str(TEST_BIN / "echo_server")], tmp_path / "c_server.out")
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def py_echo_server(kernel: Program, tmp_path: Path) -> Iterator[Program]:
    server = python_program(PYTHON_DIR / "examples" / "echo_server.py", out=tmp_path / "py_server.out")
    try:
        yield server
    finally:
        server.stop()
