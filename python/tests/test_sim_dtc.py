# SPDX-License-Identifier: MIT
"""The simulated ECU's DTC memory set from Python and read by a tester over
the bus with services 19 and 14."""

import pytest


def test_dtcs_set_in_python_are_reported_and_cleared(nodes):
    ecu = nodes.ecu()
    tester = nodes.tester()
    assert ecu.dtcs() == {0x012345: 0x2F, 0x9A1B07: 0x24, 0xC15500: 0x08}
    ecu.remove_all_dtcs()
    ecu.set_dtc(0x400102, 0x09, snapshots={0x01: {0x0101: b"\x0b\xb8"}}, extended={0x01: b"\x02"})
    assert tester.request(0x19, b"\x02\xff").payload == b"\x59\x02\xff\x40\x01\x02\x09"
    assert tester.request(0x19, b"\x04\x40\x01\x02\xff").payload == \
        b"\x59\x04\x40\x01\x02\x09\x01\x01\x01\x01\x0b\xb8"
    assert ecu.extended_record(0x400102, 0x01) == b"\x02"
    assert tester.request(0x14, b"\xff\xff\xff").payload == b"\x54"
    assert ecu.dtcs() == {0x400102: 0x50}
    assert ecu.extended_record(0x400102, 0x01) is None
    ecu.remove_dtc(0x400102)
    assert ecu.dtcs() == {}
    ecu.reset()
    assert len(ecu.dtcs()) == 3


@pytest.mark.parametrize("call,error", [
    (lambda e: e.set_dtc(0x1000000, 0), ValueError),
    (lambda e: e.set_dtc(1, 0, snapshots={0xFF: {1: b""}}), ValueError),
    (lambda e: e.set_dtc(1, 0, extended={0xF0: b"\x00"}), ValueError),
    (lambda e: e.set_dtc(1, 256), ValueError),
    (lambda e: e.set_dtc(1, 0, extended={1: "text"}), TypeError),
    (lambda e: e.remove_dtc(0x000002), KeyError),
])
def test_bad_dtc_settings_are_refused(nodes, call, error):
    with pytest.raises(error):
        call(nodes.ecu())
