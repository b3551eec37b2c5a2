# SPDX-License-Identifier: MIT
"""Layers 2 and 3 against the simulated ECU on a virtual bus: classic CAN
and CAN FD, 11- and 29-bit identifiers, single and multi-frame, negative
answers, response pending, timeouts, cancel, and bad input."""

import errno
import os
import subprocess
import sys
import threading
import time

import can
import pytest

import oxel
from oxel.sim import SimulatedEcu
from conftest import WrappedVirtualBus

VIN = "OXELSIMECU0000001"
PATTERN = lambda n: bytes((i * 7 + 3) & 0xFF for i in range(n))  # noqa: E731

BUSES = [
    pytest.param(dict(fd=False), (0x7E0, 0x7E8), id="classic-11bit"),
    pytest.param(dict(fd=True), (0x7E0, 0x7E8), id="fd-11bit"),
    pytest.param(dict(fd=False), (0x18DA10F1, 0x18DAF110), id="classic-29bit"),
    pytest.param(dict(fd=True, max_frame_len=32), (0x18DA10F1, 0x18DAF110), id="fd32-29bit"),
]


@pytest.mark.parametrize("kind,ids", BUSES)
def test_services_single_and_multi_frame(nodes, recorder, kind, ids):
    ecu = nodes.ecu(ids[0], ids[1], kind["fd"], block_size=4)
    tester = nodes.tester(ids[0], ids[1], **kind)
    info = tester.diagnostic_session_control(3)
    assert (info.session, info.p2_ms, info.p2_star_ms) == (3, 50, 5000)
    assert ecu.session == 3
    assert tester.read_data_by_identifier(0xF190, codec="ascii") == VIN
    assert tester.read_data_by_identifier(0x2000) == PATTERN(5000)
    tester.write_data_by_identifier(0x4242, (0x1234, 7), codec=">HB")
    assert ecu.did(0x4242) == b"\x12\x34\x07"
    tester.write_data_by_identifier(0x4243, bytes(range(200)))  # a multi-frame request
    assert ecu.did(0x4243) == bytes(range(200))
    assert tester.read_data_by_identifier(0x4242, codec=">HB") == (0x1234, 7)
    assert tester.routine_control(0xFF00, 1).status_record == b"\x00"
    assert tester.ecu_reset(1).data == b"\x01"
    assert ecu.session == 1
    msgs = [m for m in recorder.messages if m.arbitration_id in ids]
    assert all(m.is_extended_id == (ids[0] > 0x7FF) for m in msgs)
    assert all(m.is_fd == kind["fd"] and m.bitrate_switch == kind["fd"] for m in msgs)
    if kind["fd"]:
        sent = [m for m in msgs if m.arbitration_id == ids[0]]
        assert max(len(m.data) for m in sent) == kind.get("max_frame_len", 64)


def test_codecs_and_response_objects(nodes):
    ecu = nodes.ecu()
    tester = nodes.tester(data_identifiers={0x0001: "<I"})
    ecu.set_did(0x0001, (123456).to_bytes(4, "little"))
    assert tester.read_data_by_identifier(0x0001) == 123456
    rsp = tester.request(0x22, b"\xF1\x8C")
    assert rsp.positive and rsp.payload == b"\x62\xF1\x8COXEL-SN-0001"
    with pytest.raises(oxel.InvalidResponseError, match="4 bytes for format"):
        tester.read_data_by_identifier(0x0001, codec=">H")
    ecu.set_did(0x0002, b"\xff\xfe")
    with pytest.raises(oxel.InvalidResponseError, match="not ASCII"):
        tester.read_data_by_identifier(0x0002, codec="ascii")

    class Hex(oxel.Codec):
        def decode(self, data):
            return data.hex()

        def encode(self, value):
            return bytes.fromhex(value)

    tester.write_data_by_identifier(0x0003, "cafe", codec=Hex())
    assert tester.read_data_by_identifier(0x0003, codec=Hex()) == "cafe"
    with pytest.raises(ValueError, match="unknown codec"):
        tester.read_data_by_identifier(0x0003, codec="latin-9")


@pytest.mark.parametrize("sid,data,nrc,name", [
    (0x22, b"\x99\x99", 0x31, "requestOutOfRange"),
    (0x10, b"\x09", 0x12, "subFunctionNotSupported"),
    (0x23, b"\x12\x00\x00\x01", 0x11, "serviceNotSupported"),
])
def test_negative_answers_carry_nrc_and_name(nodes, sid, data, nrc, name):
    nodes.ecu()
    tester = nodes.tester()
    with pytest.raises(oxel.NegativeResponseError) as err:
        tester.request(sid, data)
    assert (err.value.service, err.value.nrc, err.value.nrc_name) == (sid, nrc, name)
    rsp = tester.request(sid, data, raise_negative=False)
    assert (rsp.positive, rsp.code, rsp.code_name) == (False, nrc, name)


def test_forced_nrc_and_suppressed_sub_function(nodes, recorder):
    ecu = nodes.ecu()
    tester = nodes.tester()
    ecu.set_forced_nrc(0x22, 0x22)
    with pytest.raises(oxel.NegativeResponseError, match="conditionsNotCorrect"):
        tester.read_data_by_identifier(0xF190)
    ecu.set_forced_nrc(0x22, 0)
    assert tester.diagnostic_session_control(2, suppress=True) is None
    assert ecu.wait_for_requests(2)
    assert ecu.requests()[-1] == b"\x10\x82"
    assert ecu.session == 2


def test_response_pending_extends_the_wait(nodes):
    nodes.ecu(pending_count=3, pending_interval_ms=60)
    tester = nodes.tester(timeout_ms=100, pending_timeout_ms=1000)
    start = time.monotonic()
    assert tester.read_data_by_identifier(0xF190, codec="ascii") == VIN
    assert time.monotonic() - start >= 0.18  # three pending answers 60 ms apart


def test_pending_beyond_p2_star_is_a_timeout(nodes):
    nodes.ecu(pending_count=1, pending_interval_ms=400)
    tester = nodes.tester(timeout_ms=100, pending_timeout_ms=100)
    with pytest.raises(oxel.RequestTimeoutError):
        tester.read_data_by_identifier(0xF190)


def test_timeout_and_per_request_override(nodes):
    nodes.ecu(silent=True)
    tester = nodes.tester(timeout_ms=2000)
    start = time.monotonic()
    with pytest.raises(oxel.RequestTimeoutError) as err:
        tester.request(0x22, b"\xF1\x90", timeout_ms=50)
    elapsed = time.monotonic() - start
    assert 0.05 <= elapsed < 1.5
    assert isinstance(err.value, TimeoutError) and err.value.status == 1


def test_cancel_from_another_thread(nodes):
    ecu = nodes.ecu(silent=True)
    tester = nodes.tester(timeout_ms=30000)
    assert tester.cancel() is False  # nothing runs: no effect on the next request
    outcome = []

    def run():
        try:
            tester.request(0x22, b"\xF1\x90")
        except oxel.OxelError as exc:
            outcome.append(exc)

    t = threading.Thread(target=run)
    t.start()
    assert ecu.wait_for_requests(1)  # the request is out: the tester waits for the answer
    start = time.monotonic()
    assert tester.cancel() is True
    t.join(5)
    assert time.monotonic() - start < 2
    assert isinstance(outcome[0], oxel.CancelledError) and outcome[0].word == "cancel"


def test_cancel_while_a_long_request_is_being_sent(nodes, recorder):
    nodes.ecu(st_min=20)  # 20 ms between the tester's consecutive frames: about 6 s of sending
    tester = nodes.tester(timeout_ms=30000)
    outcome = []
    t = threading.Thread(target=lambda: outcome.append(
        pytest.raises(oxel.CancelledError, tester.write_data_by_identifier, 0x0100, bytes(2000))))
    t.start()
    assert recorder.wait_until(lambda frames: any(i == 0x7E0 and d[0] >> 4 == 2 for i, d in frames))
    assert tester.cancel() is True
    t.join(5)
    assert outcome and not t.is_alive()


# -- a stop of this side, by its cause ------------------------------------------------

def _single_frame(tester):
    return tester.request(0x22, b"\xF1\x90")


def _multi_frame(tester):
    return tester.request(0x2E, b"\x01\x00" + PATTERN(98))


def _out(ecu, recorder, kind):
    """True once the request is out: the ECU has it (single frame), or its
    first frame is on the bus (the ECU never sends flow control)."""
    if kind is _single_frame:
        return ecu.wait_for_requests(1)
    return recorder.wait_until(lambda frames: any(i == 0x7E0 and d[0] >> 4 == 1
                                                  for i, d in frames))


@pytest.mark.parametrize("kind", [_single_frame, _multi_frame], ids=["waiting", "sending"])
@pytest.mark.parametrize("cause,error,stopped_by,message", [
    ("cancel", oxel.CancelledError, "cancel", "on 0x7E0: cancelled"),
    ("close", oxel.CancelledError, "cancel", "on 0x7E0: cancelled"),
    ("deadline", oxel.RequestTimeoutError, "deadline", "within the overall limit of 0.2 s"),
])
def test_a_stop_is_reported_by_its_cause_not_as_a_failed_send(nodes, recorder, kind, cause,
                                                               error, stopped_by, message):
    # The ECU never answers and never sends flow control; P2 and the flow
    # control timeout are 30 s: only this side's stop ends the request soon,
    # waiting for its answer or still sending.
    ecu = nodes.ecu(silent=True, send_flow_control=False)
    tester = nodes.tester(timeout_ms=30000, fc_timeout_ms=30000,
                          overall_timeout_s=0.2 if cause == "deadline" else None)
    outcome = []

    def run():
        try:
            kind(tester)
        except oxel.OxelError as exc:
            outcome.append(exc)

    t = threading.Thread(target=run)
    t.start()
    if cause != "deadline":
        assert _out(ecu, recorder, kind)
        tester.cancel() if cause == "cancel" else tester.close()
    t.join(10)
    assert not t.is_alive()
    assert type(outcome[0]) is error, outcome
    assert outcome[0].stopped_by == stopped_by and message in str(outcome[0])


def test_cancel_ends_the_running_request_only(nodes):
    # Three threads share the tester; the ECU lets the first request wait on
    # response-pending answers and answers the other two, queued behind it.
    requests = []

    def first_waits(request):
        requests.append(request)
        return [b"\x7F\x22\x78"] if len(requests) == 1 else None

    ecu = nodes.ecu(service=first_waits)
    tester = nodes.tester(timeout_ms=200, pending_timeout_ms=30000)
    outcomes = {}

    def run(name):
        try:
            outcomes[name] = tester.read_data_by_identifier(0xF190, codec="ascii")
        except oxel.OxelError as exc:
            outcomes[name] = exc

    first = threading.Thread(target=run, args=("first",))
    first.start()
    assert ecu.wait_for_requests(1)
    queued = [threading.Thread(target=run, args=(name,)) for name in ("second", "third")]
    for t in queued:
        t.start()
    for t in queued:
        assert waits_for_the_tester(t)
    assert tester.cancel() is True
    for t in [first] + queued:
        t.join(10)
    assert isinstance(outcomes["first"], oxel.CancelledError), outcomes
    assert (outcomes["second"], outcomes["third"]) == (VIN, VIN)


def waits_for_the_tester(thread, timeout_s=10.0):
    """True once *thread* is blocked waiting for the tester's running
    operation (at the tester's operation lock)."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        frame = sys._current_frames().get(thread.ident)
        while frame is not None:
            if frame.f_code.co_name == "_operation" and frame.f_code.co_filename.endswith(
                    os.path.join("oxel", "tester.py")):
                return True
            frame = frame.f_back
        time.sleep(0.005)
    return False


def test_tester_present_does_not_wait_for_another_threads_request(nodes):
    ecu = nodes.ecu(silent=True)
    tester = nodes.tester(timeout_ms=5000)
    outcome = []
    t = threading.Thread(target=lambda: outcome.append(
        pytest.raises(oxel.CancelledError, _single_frame, tester)))
    t.start()
    assert ecu.wait_for_requests(1)
    # That request keeps the session open: none is sent, and the call
    # returns while the request still runs.
    tester.tester_present()
    assert t.is_alive()
    assert tester.cancel() is True
    t.join(10)
    assert outcome and ecu.requests() == [b"\x22\xF1\x90"]
    tester.tester_present()  # with nothing else running, it goes out
    assert ecu.wait_for_requests(2) and ecu.requests()[1] == b"\x3E\x80"


class FailingBus(can.BusABC):
    """A bus whose controller refuses every frame."""

    def __init__(self, channel=None, **kw):
        super().__init__(channel=channel, **kw)

    def send(self, msg, timeout=None):
        raise can.CanOperationError("controller is bus-off")

    def _recv_internal(self, timeout):
        time.sleep(timeout or 0)
        return None, False


def test_a_bus_that_fails_to_send(caplog):
    with oxel.Tester(FailingBus(), 0x7E0, 0x7E8) as tester:
        with pytest.raises(oxel.SendError) as err:
            tester.read_data_by_identifier(0xF190)
    assert "bus-off" in caplog.text
    # python-can's exception is the cause, and the one cause named.
    assert isinstance(err.value.__cause__, can.CanOperationError)
    assert str(err.value).endswith("could not be sent: the bus refused a frame (controller is"
                                   " bus-off)")


@pytest.mark.parametrize("settings,request_bytes,cause", [
    (dict(send_flow_control=False), 100,
     "no flow control came from the ECU on 0x7E8 within 100 ms (fc_timeout_ms)"),
    (dict(flow_status=2), 100, "the ECU refused it with a flow control overflow (FS 2)"),
    (dict(flow_status=1, wait_frames=0), 100,
     "the ECU's flow control said wait (FC WAIT) and never let it go on"),
    (dict(), 5000, "one ISO 15765-2:2004 message carries at most 4095 bytes (iso_version=2016"
     " carries more)"),
], ids=["no flow control", "overflow", "wait", "too long"])
def test_a_failed_send_names_its_one_cause(nodes, settings, request_bytes, cause):
    ecu = nodes.ecu(**settings)
    tester = nodes.tester(fc_timeout_ms=100)
    with pytest.raises(oxel.SendError) as err:
        tester.request(0x2E, b"\x01\x00" + bytes(request_bytes - 3))
    assert str(err.value) == ("WriteDataByIdentifier (2E 01 00 00 00 ...) on 0x7E0: %d bytes"
                              " could not be sent: %s" % (request_bytes, cause))
    assert err.value.__cause__ is None
    assert ecu.requests() == []


class FullQueueBus(WrappedVirtualBus):
    """A virtual bus whose transmit queue refuses frames as python-can's
    socketcan bus does when the interface's queue is full (ENOBUFS at
    once): every other frame for the first `refusals` tries, or always."""

    def __init__(self, channel, refusals=None):
        super().__init__(channel)
        self.refusals = refusals  # None: the queue never drains
        self.tries = 0

    def send(self, msg, timeout=None):
        self.tries += 1
        if self.refusals is None or (self.tries % 2 and self.refusals > 0):
            if self.refusals is not None:
                self.refusals -= 1
            raise can.CanOperationError("Failed to transmit: No buffer space available",
                                        errno.ENOBUFS)
        super().send(msg, timeout)


def test_a_full_transmit_queue_is_waited_out(nodes):
    """Frames refused by a full queue are sent again until send_timeout_s;
    the ECU gets the whole 200-byte write."""
    nodes.ecu()
    bus = FullQueueBus(nodes.channel, refusals=20)
    try:
        with oxel.Tester(bus, 0x7E0, 0x7E8) as tester:
            tester.write_data_by_identifier(0xF1A0, bytes(range(200)))
            assert tester.read_data_by_identifier(0xF1A0) == bytes(range(200))
        assert bus.refusals == 0
    finally:
        bus.shutdown()


def test_a_queue_that_never_drains_names_the_bus_reason(nodes):
    bus = FullQueueBus(nodes.channel)
    try:
        with oxel.Tester(bus, 0x7E0, 0x7E8, send_timeout_s=0.2) as tester:
            start = time.monotonic()
            with pytest.raises(oxel.SendError, match=r"ReadDataByIdentifier \(22 F1 90\) on 0x7E0: "
                               r"3 bytes could not be sent: the bus refused a frame \(Failed to "
                               r"transmit: No buffer space available"):
                tester.read_data_by_identifier(0xF190)
            assert time.monotonic() - start >= 0.2  # retried until the limit, not longer
        assert bus.tries > 2
    finally:
        bus.shutdown()


def test_bad_input_and_closed_tester(nodes):
    bus = nodes.bus()
    with pytest.raises(TypeError, match="python-can bus"):
        oxel.Tester("vcan0", 0x7E0, 0x7E8)
    with pytest.raises(ValueError, match="out of range"):
        oxel.Tester(bus, 0x7E0, 0x2000_0000)
    with pytest.raises(TypeError):
        oxel.Tester(bus, 0x7E0, None)
    with pytest.raises(ValueError, match="11 bits"):
        oxel.Tester(bus, 0x7E0, 0x800, extended_id=False)
    with pytest.raises(ValueError, match="fd=True"):
        oxel.Tester(bus, 0x7E0, 0x7E8, max_frame_len=64)
    tester = nodes.tester()
    for call, exc in [(lambda: tester.read_data_by_identifier(0x1_0000), ValueError),
                      (lambda: tester.read_data_by_identifier("F190"), TypeError),
                      (lambda: tester.request(0x22, "F190"), TypeError),
                      (lambda: tester.security_access(2, lambda l, s: s), ValueError),
                      (lambda: tester.tester_present(period_s=100), ValueError),
                      (lambda: tester.download(0x1_0000_0000, b"x"), ValueError)]:
        with pytest.raises(exc):
            call()
    tester.close()
    tester.close()
    with pytest.raises(oxel.ClosedError):
        tester.read_data_by_identifier(0xF190)
    ecu = nodes.ecu()
    with pytest.raises(TypeError, match="unknown setting"):
        ecu.configure(no_such_thing=1)
    with pytest.raises(ValueError, match="out of range"):
        ecu.configure(block_size=300)
    ecu.close()
    with pytest.raises(oxel.ClosedError):
        ecu.set_did(1, b"")


def test_two_testers_share_one_bus_object(nodes):
    nodes.ecu(0x7E0, 0x7E8)
    nodes.ecu(0x7E1, 0x7E9)
    bus = nodes.bus()
    with oxel.Tester(bus, 0x7E0, 0x7E8) as a, oxel.Tester(bus, 0x7E1, 0x7E9) as b:
        assert a.read_data_by_identifier(0xF190) == b.read_data_by_identifier(0xF190)


def test_a_users_notifier_feeds_the_tester(nodes):
    nodes.ecu()
    bus = nodes.bus()
    notifier = can.Notifier(bus, [], timeout=0.02)
    try:
        with oxel.Tester(bus, 0x7E0, 0x7E8, notifier=notifier) as tester:
            assert tester.read_data_by_identifier(0xF190, codec="ascii") == VIN
    finally:
        notifier.stop()


def test_interpreter_exits_cleanly_with_open_nodes_and_traffic(channel):
    # The keep-alive runs back to back and the ECU answers every one of them
    # while the interpreter goes away with nothing closed.
    code = ("import can, oxel, oxel.sim\n"
            "ecu = oxel.sim.SimulatedEcu(can.Bus(interface='virtual', channel=%r), 0x7E0, 0x7E8)\n"
            "t = oxel.Tester(can.Bus(interface='virtual', channel=%r), 0x7E0, 0x7E8)\n"
            "t.tester_present(period_s=0, suppress=False).__enter__()\n"
            "assert ecu.wait_for_requests(20)\n"
            "print('ok')\n") % (channel, channel)
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              cwd=os.path.dirname(os.path.dirname(__file__)), timeout=60)
        assert proc.returncode == 0 and "ok" in proc.stdout, proc.stderr
