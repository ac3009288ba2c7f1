"""The protocol table (include/vek/vekwire.h) in Python: the file the build
writes from it (share/vek/vekwire.py), loaded from beside the C libraries
(see _places), and what Python needs of it in Python's terms.

Every name of the table is a name of this module: the codes (SEND,
RECEIVE_ACK, ...), the error codes, the numbers (NONE, ANY, NR_TASKS,
GEN_SIZE, VEK_ETIMEDOUT, ...), the slot states, and the rows CODES, ERRORS,
SYSTEM_NAMES and FIELDS.
"""
from __future__ import annotations

import importlib.util
from types import ModuleType

from . import _places


def _load() -> ModuleType:
    tried = _places.tables()
    for path in tried:
        if path.is_file():
            found = importlib.util.spec_from_file_location("vek._wiretable", path)
            assert found is not None and found.loader is not None
            table = importlib.util.module_from_spec(found)
            found.loader.exec_module(table)
            return table
    raise ImportError("vek: the protocol table (share/vek/vekwire.py) is not beside the C libraries "
                      "(build or install vek, or set VEK_LIBKCALL to a build's lib/libkcall.so); "
                      "looked at: " + ", ".join(map(str, tried)))


_table = _load()
globals().update({name: value for name, value in vars(_table).items() if name.isupper()})

# The error codes by value, and the libraries' own time-out among them.
ERROR_NAMES: dict[int, str] = {row[1]: row[0] for row in _table.ERRORS}
ERROR_NAMES[_table.VEK_ETIMEDOUT] = "VEK_ETIMEDOUT"


def endpoint_slot(endpoint: int) -> int:
    """The process number an endpoint names: ((e + NR_TASKS) rem GEN_SIZE) - NR_TASKS,
    with C's truncating division."""
    shifted = endpoint + _table.NR_TASKS
    rem = abs(shifted) % _table.GEN_SIZE
    return (rem if shifted >= 0 else -rem) - _table.NR_TASKS


def is_notification(code: int, m_type: int, m_source: int) -> bool:
    """True when a record of this code carries a notification: a RECEIVE_ACK whose
    m_type is NOTIFY_MESSAGE plus the table index of the notifier m_source names
    (the rule beside the protocol table; Python's one copy of it)."""
    index = m_type - _table.NOTIFY_MESSAGE
    if code != _table.RECEIVE_ACK or index < 0:
        return False
    return index < _table.NR_TASKS + _table.NR_PROCS and index == endpoint_slot(m_source) + _table.NR_TASKS
