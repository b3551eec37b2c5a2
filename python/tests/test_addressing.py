# SPDX-License-Identifier: MIT
"""Extended and mixed addressing in the Python package: the keywords of
Tester, FunctionalGroup and SimulatedEcu and what they refuse, the address
byte in every frame on the bus (the keep-alive's too), the package's own
readings of the ECU's frames behind it (response pending, a refusing flow
control), and functional requests behind a gateway."""

import pytest

import oxel
from oxel import addressing

EXTENDED = dict(tx_id=0x6F1, rx_id=0x612, addressing="extended", target_address=0x12,
                source_address=0xF1)
EXTENDED_ECU = dict(rx_id=0x6F1, tx_id=0x612, addressing="extended", target_address=0xF1,
                    source_address=0x12)
MIXED_29 = dict(tx_id=None, rx_id=None, addressing="mixed", address_extension=0x5A,
                target_address=0x12, source_address=0xF1)
MIXED_29_ECU = dict(rx_id=None, tx_id=None, addressing="mixed", address_extension=0x5A,
                    target_address=0xF1, source_address=0x12)


@pytest.mark.parametrize("kw,error,text", [
    (dict(addressing="extended", target_address=0x12), ValueError, "source_address"),
    (dict(addressing="extended", target_address=0x12, source_address=0xF1,
          address_extension=1), ValueError, "belongs to addressing='mixed'"),
    (dict(addressing="mixed"), ValueError, "needs address_extension"),
    (dict(addressing="mixed", address_extension=1, target_address=0x12), ValueError,
     "together"),
    (dict(addressing="mixed", address_extension=1, target_address=0x12, source_address=0xF1),
     ValueError, "give either tx_id and rx_id"),
    (dict(target_address=0x12), ValueError, "need addressing='extended' or 'mixed'"),
    (dict(addressing="extnded"), ValueError, "must be 'normal', 'extended' or 'mixed'"),
    (dict(addressing="extended", target_address=0x112, source_address=0xF1), ValueError,
     "out of range"),
    (dict(addressing="extended", target_address="12", source_address=0xF1), TypeError, "int"),
], ids=["extended-without-source", "extended-with-extension", "mixed-without-extension",
        "mixed-29-half-addresses", "mixed-29-ids-twice", "normal-with-address", "unknown-mode",
        "address-above-255", "address-not-int"])
def test_keywords_refused(nodes, kw, error, text):
    with pytest.raises(error, match=text):
        nodes.tester(**dict(dict(tx_id=0x7E0, rx_id=0x7E8), **kw))


def test_identifiers_needed_unless_built(nodes):
    with pytest.raises(TypeError, match="tx_id and rx_id are needed"):
        nodes.tester(tx_id=None, rx_id=None, addressing="mixed", address_extension=0x5A)
    assert addressing.mixed_29bit_id(0x12, 0xF1) == 0x18CE12F1
    assert addressing.mixed_29bit_id(0x33, 0xF1, functional=True) == 0x18CD33F1


@pytest.mark.parametrize("tester_kw,ecu_kw,sent,taken", [
    (EXTENDED, EXTENDED_ECU, 0x12, 0xF1),
    (dict(tx_id=0x7E0, rx_id=0x7E8, addressing="mixed", address_extension=0x5A),
     dict(addressing="mixed", address_extension=0x5A), 0x5A, 0x5A),
    (MIXED_29, MIXED_29_ECU, 0x5A, 0x5A),
], ids=["extended", "mixed-11", "mixed-29"])
@pytest.mark.parametrize("fd", [False, True], ids=["classic", "fd"])
def test_every_frame_carries_the_address_byte(nodes, recorder, tester_kw, ecu_kw, sent, taken,
                                              fd):
    ecu = nodes.ecu(fd=fd, block_size=2, **ecu_kw)
    tester = nodes.tester(fd=fd, block_size=3, **tester_kw)
    payload = bytes(range(150))
    tester.write_data_by_identifier(0x0A55, payload)
    assert tester.read_data_by_identifier(0x0A55) == payload
    with tester.tester_present(period_s=0.01):
        assert ecu.wait_for_requests(4)
    assert recorder.wait_until(lambda frames: any(d[1:4] == b"\x02\x3E\x80" for _, d in frames))
    frames = recorder.frames()
    assert {i for i, _ in frames} == {tester.tx_id, ecu.tx_id}
    assert all(d[0] == (sent if i == tester.tx_id else taken) for i, d in frames), frames
    keep_alive = next(d for i, d in frames if d[1:4] == b"\x02\x3E\x80")
    assert keep_alive == bytes([sent, 0x02, 0x3E, 0x80]) + b"\xCC" * 4


def test_a_long_request_is_segmented_from_seven_bytes_on(nodes, recorder):
    ecu = nodes.ecu(**EXTENDED_ECU)
    tester = nodes.tester(**EXTENDED)
    tester.write_data_by_identifier(0x0A55, b"abc")  # 2E 0A 55 61 62 63: 6 bytes
    tester.write_data_by_identifier(0x0A55, b"abcd")  # 7 bytes
    assert ecu.wait_for_requests(2)
    assert recorder.wait_until(lambda frames: len(frames) >= 6)
    ours = [d for i, d in recorder.frames() if i == 0x6F1]
    assert ours[0] == bytes.fromhex("12 06 2E 0A 55 61 62 63")
    assert ours[1] == bytes.fromhex("12 10 07 2E 0A 55 61 62")
    assert ours[2] == bytes.fromhex("12 21 63 64 CC CC CC CC")


def test_response_pending_behind_the_address_byte(nodes):
    nodes.ecu(pending_count=2, pending_interval_ms=5, **EXTENDED_ECU)
    pending = []
    tester = nodes.tester(on_pending=pending.append, **EXTENDED)
    assert tester.read_data_by_identifier(0xF190, codec="ascii") == "OXELSIMECU0000001"
    assert pending == [0x22, 0x22]


def test_refusing_flow_control_behind_the_address_byte(nodes):
    nodes.ecu(flow_status=2, **EXTENDED_ECU)
    tester = nodes.tester(**EXTENDED)
    with pytest.raises(oxel.SendError, match=r"overflow \(FS 2\)"):
        tester.write_data_by_identifier(0x0A55, bytes(40))


def test_another_ecus_frames_are_not_taken(nodes):
    # Two ECUs behind the gateway's identifier 0x6F1, one tester each; the
    # ECU 0x40 answers on the same identifier as 0x12, for another tester.
    nodes.ecu(**EXTENDED_ECU)
    nodes.ecu(rx_id=0x6F1, tx_id=0x612, addressing="extended", target_address=0xF2,
              source_address=0x40, service=lambda req: b"\x62\xF1\x90" + b"X" * 17)
    mine = nodes.tester(**EXTENDED)
    other = nodes.tester(**dict(EXTENDED, target_address=0x40, source_address=0xF2))
    assert mine.read_data_by_identifier(0xF190, codec="ascii") == "OXELSIMECU0000001"
    assert other.read_data_by_identifier(0xF190, codec="ascii") == "X" * 17


def test_functional_group_behind_a_gateway(nodes, recorder):
    # Every ECU takes the functional target address 0xDF on the tester's
    # identifier; each answer needs this side's flow control, behind that
    # ECU's own address.
    for address, rx in ((0x12, 0x612), (0x40, 0x640)):
        nodes.ecu(rx_id=0x6F1, tx_id=rx, addressing="extended", target_address=0xF1,
                  source_address=address, functional_id=0x6F1, functional_address=0xDF)
    group = nodes.group(0x6F1, {"engine": (0x6F1, 0x612, 0x12), "gateway": (0x6F1, 0x640, 0x40)},
                        addressing="extended", target_address=0xDF, source_address=0xF1)
    answers = group.request(0x22, b"\xF1\x90")
    assert sorted(answers) == ["engine", "gateway"]
    assert all(r.data[2:] == b"OXELSIMECU0000001" for r in answers.values())
    assert recorder.wait_until(lambda frames: sum(1 for i, d in frames if d[1] >> 4 == 3) >= 2)
    ours = [d for i, d in recorder.frames() if i == 0x6F1]
    assert ours[0][:5] == bytes.fromhex("DF 03 22 F1 90")
    assert sorted(d[0] for d in ours[1:]) == [0x12, 0x40]
    assert all(d[1] == 0x30 for d in ours[1:])


def test_functional_group_mixed_29bit(nodes):
    nodes.ecu(functional_id=0x18CD33F1, **MIXED_29_ECU)
    group = nodes.group(None, {"engine": (0x18CE12F1, 0x18CEF112)}, addressing="mixed",
                        address_extension=0x5A, target_address=0x33, source_address=0xF1)
    assert group.functional_id == 0x18CD33F1
    assert group.request(0x22, b"\xF1\x90")["engine"].data[2:] == b"OXELSIMECU0000001"


@pytest.mark.parametrize("ecus,kw,text", [
    ({"engine": (0x6F1, 0x612)}, dict(addressing="extended", target_address=0xDF,
                                      source_address=0xF1), "carries its address"),
    ({"engine": (0x7E0, 0x7E8, 0x12)}, {}, "needs addressing='extended'"),
], ids=["extended-without-ecu-address", "address-without-extended"])
def test_functional_group_refuses(nodes, ecus, kw, text):
    with pytest.raises(ValueError, match=text):
        nodes.group(0x6F1, ecus, **kw)


def test_reprs_name_the_addressing(nodes):
    assert "extended ta=12 sa=F1" in repr(nodes.tester(**EXTENDED))
    assert repr(nodes.tester(**MIXED_29)).startswith("<oxel.Tester tx=0x18CE12F1 rx=0x18CEF112 "
                                                     "mixed ae=5A")
