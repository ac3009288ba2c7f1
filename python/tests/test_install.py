"""The package installs the way its README says, with nothing fetched:
Debian's interpreter, a venv with the system's site packages, pip without
build isolation (setuptools from Debian), no package index."""
from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import PYTHON_DIR


def test_pip_install_into_a_venv_without_the_network(tmp_path: Path):
    pytest.importorskip("ensurepip", reason="python3-venv is not installed")
    source = tmp_path / "src"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    pip = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index",
                          str(source)], capture_output=True, text=True, timeout=120)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    shown = subprocess.run([str(venv / "bin" / "python"), "-c",
                            "import vek, ctypes; print(vek.__file__, ctypes.sizeof(vek.Message))"],
                           capture_output=True, text=True, timeout=30, cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    where, size = shown.stdout.split()
    assert where.startswith(str(venv)) and size == "36"
