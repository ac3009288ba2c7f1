"""vek: MINIX processes from Python.

    import vek
    with vek.Process("pyecho") as me:
        m = me.receive()
        me.sendnb(m.m_source, m)

Built on the installed C libraries (libkcall, libvekipc); see README.md.
"""
from ._wire import (ANY, EBADREQUEST, EBADSEQ, EBADSRCDST, ENOTREADY, ETABLEFULL, NONE,
                     VEK_ETIMEDOUT)
from .message import MEMBERS, Message
from .process import Process, VekError, trace

SYSTEM = -2  # endpoint of the system task
PM = 0       # endpoint of the process manager

__all__ = ["ANY", "NONE", "PM", "SYSTEM", "EBADREQUEST", "EBADSEQ", "EBADSRCDST", "ENOTREADY",
           "ETABLEFULL", "VEK_ETIMEDOUT", "MEMBERS", "Message", "Process", "VekError", "trace"]
