# SPDX-License-Identifier: MIT
"""oxel.conform: oxeltool's conformance bench through a bridge to the
virtual bus. Its second device under test is an ECU whose ISO-TP we did
not write: python-can-isotp's stack (from ../shared/peers) under a small
UDS server; the bench finds what that stack does against ISO 15765-2. The
simulated ECU served by oxel.sim shows that a fault planted from Python
fails its case, and only that one."""

import threading
import time

import can
import pytest

import oxel.conform
from conftest import demo_key, import_peer

# The bench's timers shortened to the ECU's own, so that a run takes half a
# minute: S3 and the lockout after wrong keys.
S3_MS = 2000
SECURITY_DELAY_MS = 1000
FAST = ["--s3", str(S3_MS), "--security-delay", str(SECURITY_DELAY_MS)]


def _pattern(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


class IsoTpEcu:
    """An ECU on python-can-isotp: one stack on the physical pair, one on the
    functional identifier, and the UDS services the bench asks for, with ISO
    14229's NRC order, the suppress bit, S3, security access with an attempt
    limit and a routine that answers after response pending."""

    LONG_DID = 0x0100  # 300 bytes: the long answer of the bench's sending cases
    ROUTINE = b"\x31\x01\xFF\x00"  # answered after two response-pending answers
    # P2 as this ECU announces it: Python threads on a loaded machine, not 50 ms.
    RECORD = bytes([0x01, 0xF4, 0x01, 0xF4])  # P2 500 ms, P2* 500 x 10 ms

    def __init__(self, bus, isotp, rx_id=0x7E0, tx_id=0x7E8, functional_id=0x7DF):
        self.notifier = can.Notifier(bus, [], timeout=0.01)
        params = {"tx_padding": 0xCC, "tx_data_min_length": 8, "wftmax": 10, "blocksize": 8,
                  "max_frame_size": 4095}
        mode = isotp.AddressingMode.Normal_11bits
        self.physical = isotp.NotifierBasedCanStack(
            bus, self.notifier, address=isotp.Address(mode, rxid=rx_id, txid=tx_id), params=params)
        self.functional = isotp.NotifierBasedCanStack(
            bus, self.notifier, address=isotp.Address(mode, rxid=functional_id, txid=tx_id),
            params=params)
        self.session = 1
        self.heard = time.monotonic()
        self.seed = None
        self.failed_keys = 0
        self.locked_until = 0.0
        self.seeds = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = []
        for stack, functional in ((self.physical, False), (self.functional, True)):
            stack.start()
            t = threading.Thread(target=self._serve, args=(stack, functional), daemon=True)
            t.start()
            self._threads.append(t)

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(5)
        self.physical.stop()
        self.functional.stop()
        self.notifier.stop()

    def _serve(self, stack, functional):
        while not self._stop.is_set():
            request = stack.recv(block=True, timeout=0.05)
            if request is None:
                continue
            with self._lock:
                answers = self.handle(bytes(request))
            for answer in answers:
                if answer == "wait":
                    time.sleep(0.1)
                    continue
                # A functional request gets none of the NRCs it cannot act on.
                if functional and answer[0] == 0x7F and answer[2] in (0x11, 0x12, 0x31, 0x7E, 0x7F):
                    continue
                self.physical.send(answer)

    def handle(self, req):
        now = time.monotonic()
        if self.session != 1 and now - self.heard > S3_MS / 1000:
            self.session, self.seed = 1, None
        self.heard = now
        sid = req[0]
        handler = {0x10: self._session, 0x3E: self._tester_present, 0x22: self._read,
                   0x27: self._security, 0x31: self._routine, 0x28: self._in_session,
                   0x85: self._in_session}.get(sid)
        if handler is None:
            return [bytes([0x7F, sid, 0x11])]
        return handler(req)

    @staticmethod
    def _no(sid, nrc):
        return [bytes([0x7F, sid, nrc])]

    def _session(self, req):
        if len(req) != 2:
            return self._no(0x10, 0x13)
        sub = req[1] & 0x7F
        if sub not in (1, 2, 3):
            return self._no(0x10, 0x12)
        self.session, self.seed = sub, None
        return [] if req[1] & 0x80 else [bytes([0x50, sub]) + self.RECORD]

    def _tester_present(self, req):
        if len(req) != 2:
            return self._no(0x3E, 0x13)
        if req[1] & 0x7F:
            return self._no(0x3E, 0x12)
        return [] if req[1] & 0x80 else [b"\x7E\x00"]

    def _read(self, req):
        if len(req) < 3 or len(req) % 2 == 0:
            return self._no(0x22, 0x13)
        values = {0xF190: b"PYISOTPECU0000001", self.LONG_DID: _pattern(300),
                  0xF186: bytes([self.session])}
        answer = b"\x62"
        for i in range(1, len(req), 2):
            did = req[i] << 8 | req[i + 1]
            if did in values:
                answer += req[i:i + 2] + values[did]
        return [answer] if len(answer) > 1 else self._no(0x22, 0x31)

    def _security(self, req):
        if self.session == 1:
            return self._no(0x27, 0x7F)
        if len(req) < 2:
            return self._no(0x27, 0x13)
        if req[1] == 0x01:
            if time.monotonic() < self.locked_until:
                return self._no(0x27, 0x37)
            self.seeds += 1
            self.seed = bytes([0x10, 0x20, 0x30, self.seeds & 0xFF])
            return [b"\x67\x01" + self.seed]
        if req[1] != 0x02:
            return self._no(0x27, 0x12)
        if self.seed is None:
            return self._no(0x27, 0x24)
        seed, self.seed = self.seed, None
        if req[2:] == demo_key(1, seed):
            self.failed_keys = 0
            return [b"\x67\x02"]
        self.failed_keys += 1
        if self.failed_keys < 3:
            return self._no(0x27, 0x35)
        self.failed_keys = 0
        self.locked_until = time.monotonic() + SECURITY_DELAY_MS / 1000
        return self._no(0x27, 0x36)

    def _routine(self, req):
        if len(req) < 4:
            return self._no(0x31, 0x13)
        if req[1] & 0x7F not in (1, 2, 3):
            return self._no(0x31, 0x12)
        if req != self.ROUTINE:
            return self._no(0x31, 0x31)
        pending = bytes([0x7F, 0x31, 0x78])
        return [pending, "wait", pending, "wait", b"\x71\x01\xFF\x00\x00"]

    def _in_session(self, req):
        # CommunicationControl and ControlDTCSetting, outside the default
        # session only, before any other check.
        if self.session == 1:
            return self._no(req[0], 0x7F)
        if len(req) < 2:
            return self._no(req[0], 0x13)
        return [bytes([req[0] + 0x40, req[1] & 0x7F])]


@pytest.fixture
def isotp_ecu(nodes):
    ecu = IsoTpEcu(nodes.bus(), import_peer("isotp"))
    yield ecu
    ecu.close()


def test_the_bench_on_an_ecu_built_on_python_can_isotp(nodes, isotp_ecu):
    report = oxel.conform.run(nodes.bus(), 0x7E0, 0x7E8, options=FAST + [
        "--long-request", "22 %04X" % IsoTpEcu.LONG_DID,
        "--pending-request", IsoTpEcu.ROUTINE.hex()])
    verdicts = report.verdicts()
    assert len(verdicts) == 22, report.output
    # python-can-isotp takes a frame it cannot read (an unknown PCI type) as
    # an error and ends the reception in progress; ISO 15765-2 has such a
    # frame ignored.
    unknown = [c for c in report.failed if c.id == "isotp.rx.unknown-pci"]
    assert unknown and "ended its reception" in unknown[0].reason, report.output
    assert {c.id for c in report.failed} == {"isotp.rx.unknown-pci"}, report.output
    assert report.not_applicable == [], report.output
    assert report.returncode == 1
    # The evidence of a case is its frames, both ways.
    stmin = next(c for c in report.cases if c.id == "isotp.tx.stmin")
    assert {f["dir"] for f in stmin.evidence} == {"T", "R"}


@pytest.mark.parametrize("fault,case", [("ignores-stmin", "isotp.tx.stmin"),
                                        ("tp-suppress-refused", "uds.tester-present")])
def test_a_fault_planted_from_python_fails_its_case(nodes, fault, case):
    ecu = nodes.ecu(functional_id=0x7DF, strict=1, planted_faults=[fault])
    assert ecu.planted_faults == [fault]
    report = oxel.conform.run(nodes.bus(), 0x7E0, 0x7E8, only=["isotp.tx", "uds.tester-present"])
    assert {c.id for c in report.failed} == {case}, report.output
    assert len(report.cases) == 8 and len(report.passed) == 7


def test_planting_an_unknown_fault_is_refused(nodes):
    ecu = nodes.ecu()
    with pytest.raises(ValueError, match="unknown planted fault 'slow-p3'"):
        ecu.configure(planted_faults="slow-p2,slow-p3")
    assert ecu.planted_faults == []
    assert "slow-p2" in oxel.sim.planted_fault_names()
