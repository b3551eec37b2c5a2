# SPDX-License-Identifier: MIT
"""The ISO option by default, the strict simulated ECU, and settings out of
range."""

import time

import pytest

import oxel


@pytest.mark.parametrize("make", ["tester", "group"])
@pytest.mark.parametrize("iso_strict, answered", [(None, True), (True, True), (False, False)],
                         ids=["default", "on", "off"])
def test_iso_option_is_on_unless_turned_off(nodes, make, iso_strict, answered):
    # An ECU of the 2016 edition to the letter ignores the short single frame
    # in a 64-byte frame (padding 2): only the ISO option's escape form reaches it.
    ecu = nodes.ecu(0x7E0, 0x7E8, True, functional_id=0x7DF, iso_strict=True, padding=2)
    kw = {} if iso_strict is None else {"iso_strict": iso_strict}
    if make == "tester":
        tester = nodes.tester(0x7E0, 0x7E8, True, padding=2, timeout_ms=150, **kw)
        if answered:
            assert tester.request(0x22, b"\xF1\x90").data[:2] == b"\xF1\x90"
        else:
            with pytest.raises(oxel.RequestTimeoutError):
                tester.request(0x22, b"\xF1\x90")
    else:
        group = nodes.group(0x7DF, {"engine": (0x7E0, 0x7E8)}, True, padding=2, timeout_ms=150,
                            **kw)
        answers = group.request(0x22, b"\xF1\x90")
        assert (answers.silent == []) == answered
    assert bool(ecu.requests()) == answered


def test_strict_ecu_s3_timer_ends_the_session(nodes):
    ecu = nodes.ecu(strict=True, s3_ms=200)
    tester = nodes.tester()
    tester.request(0x10, b"\x03")
    assert ecu.session == 3
    deadline = time.monotonic() + 5
    while ecu.session != 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert ecu.session == 1
    assert ecu.setting("strict") == 1 and ecu.setting("s3_ms") == 200


@pytest.mark.parametrize("name, value", [
    ("max_frame_len", 0), ("max_frame_len", 13), ("max_frame_len", 65), ("max_frame_len", 255),
    ("flow_status", -1), ("flow_status", 16), ("frame_type", 2), ("padding", 3),
    ("strict", 2), ("s3_ms", -1)])
def test_values_out_of_range_raise_value_error(nodes, name, value):
    ecu = nodes.ecu()
    before = ecu.setting(name)
    with pytest.raises(ValueError, match="out of range"):
        ecu.configure(**{name: value})
    assert ecu.setting(name) == before
