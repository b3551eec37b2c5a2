# SPDX-License-Identifier: MIT
"""Functional requests: one single frame on the functional identifier, three
simulated ECUs answering on their own identifiers (multi-frame answers with
flow control on each ECU's physical identifier, negative answers, response
pending, an ECU that stays silent)."""

import pytest

import oxel

FUNCTIONAL = 0x7DF
ECUS = {"engine": (0x7E0, 0x7E8), "gearbox": (0x7E1, 0x7E9), "body": (0x7E2, 0x7EA)}
PATTERN = lambda n: bytes((i * 7 + 3) & 0xFF for i in range(n))  # noqa: E731


def three_ecus(nodes, fd=False, **per_ecu):
    ecus = {}
    for name, (rx, tx) in ECUS.items():
        ecus[name] = nodes.ecu(rx, tx, fd, functional_id=FUNCTIONAL, **per_ecu.get(name, {}))
    return ecus


@pytest.mark.parametrize("fd", [False, True], ids=["classic", "fd"])
def test_every_ecu_answers_a_multi_frame_response(nodes, recorder, fd):
    ecus = three_ecus(nodes, fd, gearbox={"block_size": 1})
    ecus["body"].set_did(0x0100, b"BODY" * 40)  # 160 bytes: several blocks
    group = nodes.group(FUNCTIONAL, ECUS, fd, timeout_ms=300)
    answers = group.request(0x22, b"\x01\x00")
    assert sorted(answers) == sorted(ECUS) and not answers.silent and not answers.errors
    assert answers["engine"].data == b"\x01\x00" + PATTERN(100)
    assert answers["gearbox"].data == b"\x01\x00" + PATTERN(100)
    assert answers["body"].data == b"\x01\x00" + b"BODY" * 40
    physical = [rx for rx, _ in ECUS.values()]
    assert recorder.wait_until(lambda frames: {i for i, _ in frames} >= set(physical))
    frames = recorder.frames()
    # The request went out once, on the functional id only.
    requests = [d for i, d in frames if i == FUNCTIONAL]
    assert len(requests) == 1 and requests[0][:4] == b"\x03\x22\x01\x00"
    # Each ECU got its flow control on its own physical id, and no other.
    for name, (rx, _) in ECUS.items():
        fcs = [d for i, d in frames if i == rx]
        assert fcs and all(d[0] >> 4 == 3 for d in fcs), name
        assert ecus[name].requests() == [b"\x22\x01\x00"]


def test_silent_negative_and_pending_ecus(nodes):
    ecus = three_ecus(nodes, engine={"pending_count": 2, "pending_interval_ms": 80},
                      gearbox={"silent": True})
    # A negative answer that functional requests get too.
    for name in ("engine", "body"):
        ecus[name].set_forced_nrc(0x22, 0x22)
    group = nodes.group(FUNCTIONAL, ECUS, timeout_ms=120, pending_timeout_ms=1000)
    answers = group.request(0x22, b"\xF1\x90")
    assert answers.silent == ["gearbox"]
    for name in ("engine", "body"):
        assert (answers[name].positive, answers[name].code_name) == (False, "conditionsNotCorrect")
    answers = group.request(0x3E, b"\x00")
    assert answers["engine"].payload == b"\x7E\x00"
    assert answers.silent == ["gearbox"]


def test_pairs_name_ecus_by_response_id_and_bad_input(nodes):
    three_ecus(nodes)
    group = nodes.group(FUNCTIONAL, list(ECUS.values()), timeout_ms=200)
    answers = group.request(0x10, b"\x03")
    assert sorted(answers) == [0x7E8, 0x7E9, 0x7EA]
    assert all(a.data[:1] == b"\x03" for a in answers.values())
    with pytest.raises(ValueError, match="single frame"):
        group.request(0x2E, bytes(10))
    with pytest.raises(TypeError):
        group.request(0x22, "F190")
    with pytest.raises(ValueError, match="at least one ECU"):
        nodes.group(FUNCTIONAL, {})
    group.close()
    group.close()
    with pytest.raises(oxel.ClosedError):
        group.request(0x3E, b"\x00")


@pytest.mark.parametrize("strict", [False, True], ids=["plain", "strict"])
@pytest.mark.parametrize("sid,data,nrc", [
    pytest.param(0x23, b"\x12\x00\x00\x01", 0x11, id="serviceNotSupported"),
    pytest.param(0x10, b"\x09", 0x12, id="subFunctionNotSupported"),
    pytest.param(0x22, b"\x12\x34", 0x31, id="requestOutOfRange"),
    pytest.param(0x11, b"\x01", 0x7E, id="subFunctionNotSupportedInActiveSession"),
    pytest.param(0x2E, b"\x12\x34\x01", 0x7F, id="serviceNotSupportedInActiveSession"),
])
def test_negatives_that_functional_requests_never_get(nodes, strict, sid, data, nrc):
    # The ECU keeps these five off the bus for a functional request, in
    # every mode; a physical request gets them.
    ecu = nodes.ecu(functional_id=FUNCTIONAL, strict=strict)
    if nrc in (0x7E, 0x7F):
        ecu.set_forced_nrc(sid, nrc)
    group = nodes.group(FUNCTIONAL, {"engine": (0x7E0, 0x7E8)}, timeout_ms=150)
    answers = group.request(sid, data)
    assert (dict(answers), answers.silent) == ({}, ["engine"])
    assert ecu.requests() == [bytes([sid]) + data]
    rsp = nodes.tester().request(sid, data, raise_negative=False)
    assert (rsp.positive, rsp.code) == (False, nrc)
