"""The message's layout, and the protocol table as the package has it: the
kernel's, the record's fields where its ctypes layout puts them, and the
notifications."""
from __future__ import annotations

import struct
import subprocess

import pytest
from conftest import BIN, SOURCE_DIR

import vek
from vek import _wire
from vek._lib import VekMsg

# Offsets in the 36-byte message: 8 (m_u) + the offset within the union.
@pytest.mark.parametrize("field, offset, fmt", [
    ("m1i1", 8, "<i"), ("m1p3", 28, "<I"), ("m2l2", 24, "<i"), ("m3i2", 12, "<i"),
    ("m4l5", 24, "<i"), ("m5c1", 8, "<h"), ("m5c2", 10, "<h"), ("m5l3", 28, "<i"),
    ("m7p2", 28, "<I"), ("m8p4", 28, "<I"),
])
def test_union_members_sit_where_the_header_puts_them(field, offset, fmt):
    m = vek.Message(**{field: 1234})
    assert struct.unpack_from(fmt, bytes(m), offset)[0] == 1234
    assert getattr(m, field) == 1234
    assert len(bytes(m)) == 36


def test_m3ca1_is_text_and_the_views_overlap():
    m = vek.Message(m_type=7, m3ca1="hello")
    assert bytes(m)[20:26] == b"hello\0" and m.m3ca1 == b"hello"
    m.m1i1 = -1
    assert m.m3i1 == -1, "m1i1 and m3i1 are the same four bytes"
    with pytest.raises(AttributeError):
        m.m6i1  # there is no view 6
    with pytest.raises(ValueError):
        m.m3ca1 = b"x" * 15


def kernel_config() -> dict[str, int | str]:
    """What the built kernel prints with --print-config: the compiler's reading of the table."""
    out = subprocess.run([str(BIN / "vekkernel"), "--print-config"], capture_output=True, text=True,
                         check=True, timeout=10).stdout
    pairs = dict(line.split("=", 1) for line in out.splitlines())
    return {name: value if name == "VEK_HOST" else int(value) for name, value in pairs.items()}


def table_name(config_name: str) -> str:
    """The table's own name of a --print-config variable (VEK_CODE_SEND: SEND, VEK_NONE: NONE)."""
    if config_name.startswith("VEK_CODE_"):
        return config_name[len("VEK_CODE_"):]
    return config_name if hasattr(_wire, config_name) else config_name[len("VEK_"):]


def test_the_table_is_the_one_the_kernel_was_built_with():
    config = kernel_config()
    assert _wire.VEK_HOST == config.pop("VEK_HOST")
    assert {name: getattr(_wire, table_name(name), None) for name in config} == config
    assert vek.ANY == _wire.ANY and vek.EBADSRCDST == _wire.EBADSRCDST
    assert _wire.ERROR_NAMES[_wire.VEK_ETIMEDOUT] == "VEK_ETIMEDOUT"
    assert _wire.ERROR_NAMES[_wire.EBADSEQ] == "EBADSEQ"


def offset_in_record(name: str) -> tuple[int, int]:
    """Where the package's ctypes layout puts a field of the record: (offset, size)."""
    if hasattr(VekMsg, name):
        f = getattr(VekMsg, name)
        return f.offset, f.size
    inner = VekMsg.mnxmsg.offset
    if hasattr(vek.Message, name):
        f = getattr(vek.Message, name)
        return inner + f.offset, f.size
    view = vek.MEMBERS[name]
    held = getattr(type(vek.Message().m_u), view)
    f = getattr(type(getattr(vek.Message().m_u, view)), name)
    return inner + vek.Message.m_u.offset + held.offset + f.offset, f.size


@pytest.mark.parametrize("name, offset, size", _wire.FIELDS)
def test_the_records_fields_lie_where_the_table_says(name, offset, size):
    assert offset_in_record(name) == (offset, size)


def notification_cases() -> list[tuple[str, int, int, bool, str]]:
    """The cases every language's is_notification is held to (the C decoder's tests read them too)."""
    cases = []
    for line in (SOURCE_DIR / "tests" / "golden" / "notifications.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            code, m_source, m_type, expected, why = line.split(maxsplit=4)
            cases.append((code, int(m_source, 0), int(m_type, 0), expected == "yes", why))
    return cases


@pytest.mark.parametrize("code, m_source, m_type, expected, why", notification_cases())
def test_a_notification_is_told_by_the_notifiers_slot(code, m_source, m_type, expected, why):
    assert _wire.is_notification(getattr(_wire, code), m_type, m_source) is expected, why
    if code == "RECEIVE_ACK":
        assert vek.Message(m_source=m_source, m_type=m_type).is_notification is expected, why
