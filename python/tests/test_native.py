# SPDX-License-Identifier: MIT
"""Layer 1: the instance, its transmit callback and bad input, on the
library alone (the transmit function plays the bus)."""

import gc
import os
import subprocess
import sys
import threading
import time

import can
import pytest

from conftest import ROOT
from oxel import native
from oxel.errors import (ClosedError, LibraryError, LibraryNotFoundError, OxelError,
                         RequestTimeoutError, SendError)


def quiet_instance(transmit=lambda frames: None, timeout_ms=20):
    inst = native.Instance(transmit=transmit)
    inst.set_session(request_timeout_ms=timeout_ms, pending_timeout_ms=timeout_ms)
    inst.set_transport()
    return inst


def test_request_frame_and_timeout_word():
    sent = []
    with quiet_instance(sent.extend) as inst:
        with pytest.raises(RequestTimeoutError) as err:
            inst.request(0x7E0, 0x7E8, 0x22, [0xF1, 0x90])
    assert (err.value.status, err.value.word) == (1, "timeout")
    assert sent == [native.FrameData(0x7E0, 0, bytes.fromhex("0322F190CCCCCCCC"))]


def test_answer_pushed_from_the_callback_and_negative_record():
    def transmit(frames):
        # The peer answers at once, from inside the callback (allowed).
        inst.on_receive(0x7E8, bytes.fromhex("037F2231AAAAAAAA"))

    inst = quiet_instance(transmit, timeout_ms=500)
    try:
        rsp = inst.request(0x7E0, 0x7E8, 0x22, b"\x12\x34")
        assert (rsp.status, rsp.positive, rsp.response_sid, rsp.neg_sid, rsp.nrc) == (
            0, False, 0x7F, 0x22, 0x31)
    finally:
        inst.close()


@pytest.mark.parametrize("transmit,why,cause", [
    (lambda frames: 1 / 0, "raises", ZeroDivisionError),
    (lambda frames: 7, "returns non-zero", OxelError),
    (lambda frames: "yes", "returns a non-int", TypeError),
    (lambda frames: (_ for _ in ()).throw(KeyboardInterrupt()), "raises KeyboardInterrupt",
     KeyboardInterrupt),
])
def test_a_failing_transmit_function_is_a_failed_send(transmit, why, cause):
    with quiet_instance(transmit) as inst:
        with pytest.raises(SendError) as err:
            inst.request(0x7E0, 0x7E8, 0x10, b"\x01")
        assert err.value.word == "send fail", why
        assert type(err.value.__cause__) is cause, why


def test_calls_that_would_wait_for_the_callback_are_refused_inside_it():
    seen = []

    def transmit(frames):
        for call in (lambda: inst.request(0x7E0, 0x7E8, 0x3E, b"\x00"), inst.close,
                     lambda: inst.set_session()):
            try:
                call()
            except RuntimeError as exc:
                seen.append(str(exc))
        return 0

    inst = quiet_instance(transmit)
    with pytest.raises(RequestTimeoutError):
        inst.request(0x7E0, 0x7E8, 0x10, b"\x01")
    inst.close()
    assert len(seen) == 3


def test_callback_stays_alive_without_other_references():
    calls = []
    inst = native.Instance(transmit=lambda frames: calls.append(len(frames)))
    inst.set_session(request_timeout_ms=5)
    inst.set_transport()
    gc.collect()
    with pytest.raises(RequestTimeoutError):
        inst.request(0x7E0, 0x7E8, 0x3E, b"\x00")
    assert calls == [1]
    inst.close()


def test_closed_instance_and_bad_input():
    inst = quiet_instance()
    with pytest.raises(TypeError):
        inst.request("0x7E0", 0x7E8, 0x22)
    with pytest.raises(ValueError, match="out of range"):
        inst.request(0x2000_0000, 0x7E8, 0x22)
    with pytest.raises(ValueError):
        inst.request(0x7E0, 0x7E8, 0x100)
    with pytest.raises(TypeError, match="not str"):
        inst.request(0x7E0, 0x7E8, 0x22, "F190")
    with pytest.raises(ValueError, match="at most 64"):
        inst.on_receive(0x7E8, bytes(65))
    with pytest.raises(ValueError):
        inst.set_transport(max_frame_len=13)
    with pytest.raises(ValueError):
        inst.set_session(request_timeout_ms=70000)
    with pytest.raises(TypeError):
        inst.set_transmit_handler(42)
    inst.close()
    inst.close()
    for call in (lambda: inst.request(0x7E0, 0x7E8, 0x22), inst.stop,
                 lambda: inst.on_receive(0x7E8, b"\x02\x50\x01"), lambda: inst.set_session()):
        with pytest.raises(ClosedError):
            call()


def test_close_ends_a_running_request():
    sent = threading.Event()
    inst = quiet_instance(lambda frames: sent.set(), timeout_ms=60000)
    errors = []

    def run():
        try:
            inst.request(0x7E0, 0x7E8, 0x22, b"\xF1\x90")
        except OxelError as exc:
            errors.append(exc)

    t = threading.Thread(target=run)
    t.start()
    assert sent.wait(10)  # the request is out: the instance waits for the answer
    start = time.monotonic()
    inst.close()
    t.join(5)
    assert not t.is_alive() and time.monotonic() - start < 2
    assert errors and errors[0].word == "cancel"


def test_all_instances_taken_is_a_clear_error():
    taken = []
    try:
        with pytest.raises(OxelError, match="all 100 instances"):
            for _ in range(101):
                taken.append(native.Instance())
    finally:
        for inst in taken:
            inst.close()


def test_library_not_found_names_every_place_tried(tmp_path):
    env = dict(os.environ, OXEL_LIBRARY=str(tmp_path / "missing.so"), LD_LIBRARY_PATH="")
    code = "import oxel.native as n\ntry:\n n.library()\nexcept n.OxelError as e:\n print(e)"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         cwd=os.path.join(ROOT, "python"), timeout=60).stdout
    assert "missing.so (from $OXEL_LIBRARY): no such file" in out
    assert "(beside the package): no such file" in out
    assert "liboxel.so.20231025 (through the system loader)" in out
    assert issubclass(LibraryNotFoundError, OSError)


def test_interpreter_exits_cleanly_with_instances_and_keep_alive_running():
    code = ("import oxel.native as n\n"
            "insts = [n.Instance(transmit=lambda f: None) for _ in range(3)]\n"
            "for i in insts: i.set_transport(); i.set_tester_present(True, 0x7E0, 0)\n"
            "print('ok')\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=os.path.join(ROOT, "python"), timeout=60)
    assert proc.returncode == 0 and "ok" in proc.stdout, proc.stderr


class NativeHost(can.Listener):
    """A host written on layer 1 alone: the transmit function writes to a
    python-can bus, a Notifier pushes the received frames in."""

    def __init__(self, bus, fd):
        self.bus, self.fd = bus, fd
        self.inst = native.Instance(transmit=self.transmit)
        self.notifier = can.Notifier(bus, [self], timeout=0.02)

    def transmit(self, frames):
        for f in frames:
            self.bus.send(can.Message(arbitration_id=f.id, data=f.data, is_extended_id=False,
                                      is_fd=self.fd, bitrate_switch=self.fd))

    def on_message_received(self, msg):
        self.inst.on_receive(msg.arbitration_id, msg.data, 1 if msg.is_fd else 0)

    def close(self):
        self.notifier.stop()
        self.inst.close()


@pytest.mark.parametrize("fd", [False, True], ids=["classic", "fd"])
def test_layer_one_alone_against_the_simulated_ecu(nodes, fd):
    ecu = nodes.ecu(fd=fd, block_size=3, pending_count=1, pending_interval_ms=5)
    host = NativeHost(nodes.bus(), fd)
    try:
        host.inst.set_session(request_timeout_ms=500, pending_timeout_ms=2000,
                              options=native.OPTION_EVENT_WAIT)
        host.inst.set_transport(version=1 if fd else 0, max_frame_len=64 if fd else 8,
                                frame_type=1 if fd else 0)
        rsp = host.inst.request(0x7E0, 0x7E8, 0x22, b"\x20\x00")
        assert (rsp.status, rsp.word, rsp.positive, rsp.response_sid) == (0, "OK", True, 0x62)
        assert rsp.data == b"\x20\x00" + bytes((i * 7 + 3) & 0xFF for i in range(5000))
        rsp = host.inst.request(0x7E0, 0x7E8, 0x2E, b"\x12\x34" + bytes(range(250)))
        assert rsp.data == b"\x12\x34" and ecu.did(0x1234) == bytes(range(250))
        rsp = host.inst.request(0x7E0, 0x7E8, 0x31, b"\x01\x00\x01")
        assert (rsp.positive, rsp.neg_sid, rsp.nrc) == (False, 0x31, 0x31)
        assert host.inst.request(0x7E0, 0x7E8, 0x3E, b"\x80", sups=True).suppressed
    finally:
        host.close()


def test_a_main_thread_call_the_library_never_ends_is_given_up_clearly():
    # A call that returns only when the test lets it, however often it is
    # stopped: the worker gives up after give_up_s with LibraryError, and the
    # next call runs on a thread of its own instead of queueing behind it.
    worker = native._MainThreadWorker()
    worker.give_up_s = 0.1
    released = threading.Event()
    stops = []
    try:
        with pytest.raises(LibraryError, match="did not end a stopped request"):
            worker.run(lambda: released.wait(30), lambda *why: stops.append(why),
                       time.monotonic() + 0.05)
        assert stops and set(stops) == {("deadline",)}
        assert worker.run(lambda: "next", lambda *why: None, None) == "next"
    finally:
        released.set()
