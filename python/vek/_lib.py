"""The installed C libraries, loaded with ctypes, and the process descriptor.

The library is found where _places says; libkcall finds libvekipc beside it.
"""
from __future__ import annotations

import ctypes

from . import _places, _wire
from .message import Message

_i32, _u32 = ctypes.c_int32, ctypes.c_uint32


class VekMsg(ctypes.Structure):
    """vek_msg_t: the 60-byte datagram."""
    _fields_ = [("code", _i32), ("spid", _i32), ("seq", _u32), ("p_nr", _i32),
                ("p_endpoint", _i32), ("srcdst", _i32), ("mnxmsg", Message)]


class Ipc(ctypes.Structure):
    """ipc_t: one end of a channel (the socket addresses are opaque here)."""
    _fields_ = [("socket", ctypes.c_int), ("addr", ctypes.c_ubyte * 16),
                ("svr_addr", ctypes.c_ubyte * 16), ("addrlen", ctypes.c_int), ("vekmsg", VekMsg)]


class Proc(ctypes.Structure):
    """vek_proc_t up to its counters. What follows them in C (the runtime's
    signal action, whose size is the C library's business, and p_name) is
    written by mnx_open only: room enough is reserved and never read here."""
    _fields_ = [("kipc", Ipc), ("sipc", Ipc), ("ripc", Ipc), ("p_pid", _i32), ("p_nr", _i32),
                ("p_endpoint", _i32), ("pseq", _u32), ("kseq", _u32),
                ("_rest", ctypes.c_ubyte * 512)]


assert ctypes.sizeof(VekMsg) == _wire.VEK_MSG_SIZE and ctypes.sizeof(Ipc) == 100


def load() -> ctypes.CDLL:
    """libkcall with the prototypes of the calls used here."""
    errors = []
    for path in _places.libraries():
        try:
            lib = ctypes.CDLL(path)
            break
        except OSError as e:
            errors.append(str(e))
    else:
        raise ImportError("vek: libkcall not found (install vek with ./vek install, or set "
                          "VEK_LIBKCALL to the path of libkcall.so): " + "; ".join(errors))
    proc_p, ipc_p, msg_p = ctypes.POINTER(Proc), ctypes.POINTER(Ipc), ctypes.POINTER(Message)
    for name, args in {"mnx_open": [ctypes.c_char_p, proc_p], "mnx_close": [proc_p],
                       "mnx_notify": [ctypes.c_int, msg_p, proc_p],
                       "ipc_send": [ipc_p], "ipc_rcv": [ipc_p],
                       "vek_log_set_fds": [ctypes.c_int, ctypes.c_int]}.items():
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = None if name == "vek_log_set_fds" else ctypes.c_int
    return lib
