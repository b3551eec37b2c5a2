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
        with pytest.raises(oxel.SendError):
            tester.read_data_by_identifier(0xF190)
    assert "bus-off" in caplog.text


class FullQueueBus(can.BusABC):
    """A virtual bus whose transmit queue refuses frames as python-can's
    socketcan bus does when the interface's queue is full (ENOBUFS at
    once): every other frame for the first `refusals` tries, or always."""

    def __init__(self, channel, refusals=None):
        super().__init__(channel=channel)
        self.inner = can.Bus(interface="virtual", channel=channel)
        self.refusals = refusals  # None: the queue never drains
        self.tries = 0

    def send(self, msg, timeout=None):
        self.tries += 1
        if self.refusals is None or (self.tries % 2 and self.refusals > 0):
            if self.refusals is not None:
                self.refusals -= 1
            raise can.CanOperationError("Failed to transmit: No buffer space available",
                                        errno.ENOBUFS)
        self.inner.send(msg, timeout)

    def _recv_internal(self, timeout):
        return self.inner.recv(timeout), False

    def shutdown(self):
        self.inner.shutdown()
        super().shutdown()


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
                               r"3 bytes could not be sent \(the bus refused a frame: Failed to "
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
