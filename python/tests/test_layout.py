# SPDX-License-Identifier: MIT
"""The ctypes records and constants against oxel.h: the header's own layout
asserts (every sizeof and offsetof it checks) and its #defines."""

import ctypes
import os
import re

import pytest

from conftest import ROOT
from oxel import native

HEADER = os.path.join(ROOT, "libUDS", "include", "oxel.h")
RECORDS = {name: record for record, name in native.HEADER_NAMES.items()}


def header_text():
    with open(HEADER) as f:
        return f.read()


def layout_asserts():
    """(record, field or None, value) for every OXEL_LAYOUT_ASSERT line."""
    out = []
    for m in re.finditer(r"OXEL_LAYOUT_ASSERT\((sizeof|offsetof)\((\w+)(?:,\s*(\w+))?\)\s*==\s*(\d+)",
                         header_text()):
        out.append((m.group(2), m.group(3), int(m.group(4))))
    return out


def test_header_asserts_every_record_and_field():
    asserts = layout_asserts()
    assert len(asserts) >= 40
    sized = {rec for rec, field, _ in asserts if field is None}
    assert sized == set(RECORDS)
    for name, record in RECORDS.items():
        checked = {field for rec, field, _ in asserts if rec == name and field}
        named = {f[0] for f in record._fields_ if f[0] not in getattr(record, "_anonymous_", ())}
        # Every ctypes field is one the header checks, and the other way round
        # (the anonymous union of the response is checked through its members).
        assert named - {"_u"} <= checked, name
        for field in checked:
            native.field_offset(record, field)


@pytest.mark.parametrize("record,field,value", layout_asserts(),
                         ids=lambda v: str(v) if not isinstance(v, type) else "")
def test_layout_matches_header(record, field, value):
    rec = RECORDS[record]
    if field is None:
        assert ctypes.sizeof(rec) == value
        assert native.RECORD_SIZES[rec] == value
    else:
        assert native.field_offset(rec, field) == value


def test_constants_match_header():
    defines = {m.group(1): int(m.group(2), 0) for m in re.finditer(
        r"#define OXEL_(\w+) (0x[0-9A-Fa-f]+|\d+)u?\b", header_text())}
    assert len(defines) >= 14
    for name, value in defines.items():
        assert getattr(native, name) == value, name


def test_frame_array_stride_is_75_bytes():
    frames = (native.Frame * 3)()
    assert ctypes.sizeof(frames) == 225
    frames[1].id = 0x12345678
    assert bytes(frames)[75:79] == bytes.fromhex("78563412")
