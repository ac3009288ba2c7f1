"""The MINIX message: 36 bytes, m_source, m_type and the 28-byte union.

`Message` has the exact layout of minix/ipc.h's `message`, so that it passes
to and from the C libraries as it is. The union's members are read and
written by their MINIX names directly on the message (``m.m1i1``,
``m.m3ca1``); the views overlap, as in C.
"""
from __future__ import annotations

import ctypes
from typing import Any

from . import _wire

_i32, _u32, _i16 = ctypes.c_int32, ctypes.c_uint32, ctypes.c_int16


class _Mess1(ctypes.Structure):
    _fields_ = [("m1i1", _i32), ("m1i2", _i32), ("m1i3", _i32),
                ("m1p1", _u32), ("m1p2", _u32), ("m1p3", _u32)]


class _Mess2(ctypes.Structure):
    _fields_ = [("m2i1", _i32), ("m2i2", _i32), ("m2i3", _i32),
                ("m2l1", _i32), ("m2l2", _i32), ("m2p1", _u32)]


class _Mess3(ctypes.Structure):
    _fields_ = [("m3i1", _i32), ("m3i2", _i32), ("m3p1", _u32),
                ("m3ca1", ctypes.c_char * 14)]


class _Mess4(ctypes.Structure):
    _fields_ = [("m4l1", _i32), ("m4l2", _i32), ("m4l3", _i32), ("m4l4", _i32), ("m4l5", _i32)]


class _Mess5(ctypes.Structure):
    _fields_ = [("m5c1", _i16), ("m5c2", _i16), ("m5i1", _i32), ("m5i2", _i32),
                ("m5l1", _i32), ("m5l2", _i32), ("m5l3", _i32)]


class _Mess7(ctypes.Structure):
    _fields_ = [("m7i1", _i32), ("m7i2", _i32), ("m7i3", _i32), ("m7i4", _i32),
                ("m7p1", _u32), ("m7p2", _u32)]


class _Mess8(ctypes.Structure):
    _fields_ = [("m8i1", _i32), ("m8i2", _i32),
                ("m8p1", _u32), ("m8p2", _u32), ("m8p3", _u32), ("m8p4", _u32)]


_VIEWS = {"m_m1": _Mess1, "m_m2": _Mess2, "m_m3": _Mess3, "m_m4": _Mess4,
          "m_m5": _Mess5, "m_m7": _Mess7, "m_m8": _Mess8}


class _Union(ctypes.Union):
    _fields_ = list(_VIEWS.items())


# Every member name of the union, with the view that holds it.
MEMBERS: dict[str, str] = {name: view for view, cls in _VIEWS.items() for name, _ in cls._fields_}


class Message(ctypes.Structure):
    """A MINIX message. ``Message(m_type=1, m1i1=5)`` sets fields by name."""

    _fields_ = [("m_source", _i32), ("m_type", _i32), ("m_u", _Union)]

    def __init__(self, **fields: Any) -> None:
        super().__init__()
        for name, value in fields.items():
            setattr(self, name, value)

    def __getattr__(self, name: str) -> Any:  # only for names that are not fields
        view = MEMBERS.get(name)
        if view is None:
            raise AttributeError(f"Message has no field {name!r}")
        return getattr(getattr(self.m_u, view), name)

    def __setattr__(self, name: str, value: Any) -> None:
        view = MEMBERS.get(name)
        if view is None:
            super().__setattr__(name, value)
            return
        if name == "m3ca1" and isinstance(value, str):
            value = value.encode()
        setattr(getattr(self.m_u, view), name, value)

    @property
    def is_notification(self) -> bool:
        """True for a notification (a received message is a RECEIVE_ACK's): the
        kernel's type NOTIFY_MESSAGE + the notifier's table index."""
        return _wire.is_notification(_wire.RECEIVE_ACK, self.m_type, self.m_source)

    def __repr__(self) -> str:
        words = [getattr(self.m_u.m_m1, name) for name, _ in _Mess1._fields_]
        return f"Message(m_source={self.m_source}, m_type={self.m_type}, m1={words})"


assert ctypes.sizeof(Message) == 36, "message is 36 bytes"
