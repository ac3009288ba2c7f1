"""The message's layout and the codes, checked against the C headers."""
from __future__ import annotations

import re
import struct

import pytest
from conftest import SOURCE_DIR

import vek
from vek import _codes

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


def test_every_code_matches_vekminix_h():
    header = (SOURCE_DIR / "include" / "vek" / "vekminix.h").read_text()
    defined = {name: int(value, 0) for name, value in
               re.findall(r"^\s+([A-Z_]+)\s*=\s*(-?(?:0x[0-9A-Fa-f]+|\d+))", header, re.M)}
    defined.update({name: int(value, 0) for name, value in
                    re.findall(r"#define\s+([A-Z_]+)\s+\((-?\d+)\)", (SOURCE_DIR / "include" / "vek" / "vekipc.h").read_text())})
    ours = {name: value for name, value in vars(_codes).items() if name.isupper() and isinstance(value, int)}
    assert ours and {name: defined.get(name) for name in ours} == ours
