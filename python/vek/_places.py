"""Where the installed vek is: its call library, and the protocol table the
build wrote beside it (share/vek/vekwire.py), so that the package always
speaks the table of the libraries it loads.

The library is looked for, in this order, at $VEK_LIBKCALL (a path to
libkcall.so), in pkg-config's libdir of vek, under ~/.local/lib, or by the
dynamic loader's own search; the table in the share/vek folder beside each
of these (PREFIX/lib and PREFIX/share/vek; in a build folder, lib/ and
share/vek/), then in pkg-config's datadir of vek.
"""
from __future__ import annotations

import ctypes.util
import os
import subprocess
from pathlib import Path

TABLE = "vekwire.py"


def _pkg_config(variable: str) -> str:
    try:
        return subprocess.run(["pkg-config", f"--variable={variable}", "vek"], capture_output=True,
                              text=True, check=False).stdout.strip()
    except OSError:
        return ""


def libraries() -> list[str]:
    """The places of libkcall to try, in order."""
    if os.environ.get("VEK_LIBKCALL"):
        return [os.environ["VEK_LIBKCALL"]]
    found = []
    libdir = _pkg_config("libdir")
    if libdir:
        found.append(os.path.join(libdir, "libkcall.so.1"))
    found.append(str(Path.home() / ".local" / "lib" / "libkcall.so.1"))
    found.append(ctypes.util.find_library("kcall") or "libkcall.so.1")
    return found


def tables() -> list[Path]:
    """The places of the protocol table to try, in order."""
    found = [Path(lib).resolve().parent.parent / "share" / "vek" / TABLE
             for lib in libraries() if os.sep in lib]
    datadir = _pkg_config("datadir")
    if datadir:
        found.append(Path(datadir) / "vek" / TABLE)
    return found
