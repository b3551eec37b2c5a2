# SPDX-License-Identifier: MIT
"""Shared fixtures: a fresh virtual CAN channel per test, simulated ECUs and
testers on it, each node on a bus object of its own."""

import os
import sys
import time
import uuid

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))

# From the source tree the libraries are in the release build unless the
# environment names others.
for var, rel in (("OXEL_LIBRARY", "build/release/libUDS/liboxel.so.20231025"),
                 ("OXEL_SIMECU_LIBRARY", "build/release/simecu/libsimecu_c.so"),
                 ("OXEL_TOOL", "build/release/tools/oxeltool")):
    if var not in os.environ and os.path.exists(os.path.join(ROOT, rel)):
        os.environ[var] = os.path.join(ROOT, rel)

import can  # noqa: E402

import oxel  # noqa: E402
import oxel.sim  # noqa: E402


@pytest.fixture
def channel():
    return "oxel-test-" + uuid.uuid4().hex


class Nodes:
    """Creates nodes on one virtual channel and closes them all at the end."""

    def __init__(self, channel):
        self.channel = channel
        self._closing = []

    def bus(self):
        bus = can.Bus(interface="virtual", channel=self.channel)
        self._closing.append(bus.shutdown)
        return bus

    def ecu(self, rx_id=0x7E0, tx_id=0x7E8, fd=False, **kw):
        ecu = oxel.sim.SimulatedEcu(self.bus(), rx_id, tx_id, fd, **kw)
        self._closing.append(ecu.close)
        return ecu

    def tester(self, tx_id=0x7E0, rx_id=0x7E8, fd=False, **kw):
        tester = oxel.Tester(self.bus(), tx_id, rx_id, fd, **kw)
        self._closing.append(tester.close)
        return tester

    def group(self, functional_id, ecus, fd=False, **kw):
        group = oxel.FunctionalGroup(self.bus(), functional_id, ecus, fd, **kw)
        self._closing.append(group.close)
        return group

    def close(self):
        for close in reversed(self._closing):
            close()


@pytest.fixture
def nodes(channel):
    n = Nodes(channel)
    yield n
    n.close()


class WrappedVirtualBus(can.BusABC):
    """A bus of its own on a virtual channel, for a subclass whose send()
    misbehaves the way some controller does; it receives as the channel's
    other buses do."""

    def __init__(self, channel):
        super().__init__(channel=channel)
        self.inner = can.Bus(interface="virtual", channel=channel)

    def send(self, msg, timeout=None):
        self.inner.send(msg, timeout)

    def _recv_internal(self, timeout):
        return self.inner.recv(timeout), False

    def shutdown(self):
        self.inner.shutdown()
        super().shutdown()


class Recorder(can.Listener):
    """Every frame seen on the channel, from a bus of its own."""

    def __init__(self, bus):
        self.messages = []
        self.notifier = can.Notifier(bus, [self], timeout=0.02)

    def on_message_received(self, msg):
        self.messages.append(msg)

    def frames(self):
        return [(m.arbitration_id, bytes(m.data)) for m in self.messages]

    def wait_until(self, predicate, timeout_s=5.0):
        """True once predicate(frames()) holds: the recorder reads the bus on
        a thread of its own, a little behind the nodes."""
        deadline = time.monotonic() + timeout_s
        while not predicate(self.frames()):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.005)
        return True


@pytest.fixture
def recorder(nodes):
    rec = Recorder(nodes.bus())
    yield rec
    rec.notifier.stop()


# -- the independent stacks in ../shared/peers, at run time -----------------------

PEERS = os.path.join(os.path.dirname(ROOT), "shared", "peers")
PEER_FOLDERS = {"isotp": "python-can-isotp", "udsoncan": "python-udsoncan"}


def import_peer(module):
    """The peer package *module* from ../shared/peers, or a skip that names
    what is missing (the folder is not on every machine)."""
    folder = os.path.join(PEERS, PEER_FOLDERS[module])
    if not os.path.isdir(folder):
        pytest.skip("needs ../shared/peers/%s beside the project's root, which only the "
                    "project's CI machine has" % PEER_FOLDERS[module])
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return __import__(module)


def demo_key(level, seed):
    """The simulated ECU's demonstration algorithm (simecu/seedkey.h)."""
    mask = b"OXEL"
    key = bytearray()
    for i, b in enumerate(seed):
        mixed = b ^ mask[i % 4] ^ level
        key.append((((mixed << 3) | (mixed >> 5)) + i) & 0xFF)
    return bytes(key)


class PeerServer:
    """A scripted UDS server on python-can-isotp: answer(request) returns
    the answer (bytes), several (a list) or None (no answer). Every request
    is kept in ``requests``. *address* (an isotp.Address) replaces the
    normal addressing on rx_id / tx_id; *params* change the stack's."""

    def __init__(self, bus, answer, rx_id=0x7E0, tx_id=0x7E8, fd=False, address=None,
                 **params):
        isotp = import_peer("isotp")
        import threading
        self.answer = answer
        self.requests = []
        params = dict({"tx_padding": 0xCC, "max_frame_size": 1 << 20, "blocking_send": False,
                       "can_fd": fd, "tx_data_length": 64 if fd else 8}, **params)
        if address is None:
            address = isotp.Address(isotp.AddressingMode.Normal_11bits, rxid=rx_id, txid=tx_id)
        self.stack = isotp.CanStack(bus, address=address, params=params)
        self.stack.start()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True, name="peer-server")
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            request = self.stack.recv(block=True, timeout=0.05)
            if request is None:
                continue
            self.requests.append(bytes(request))
            answers = self.answer(bytes(request))
            for answer in [answers] if isinstance(answers, (bytes, bytearray)) else answers or []:
                self.stack.send(bytes(answer))

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.stack.stop()


@pytest.fixture
def peer(nodes):
    """peer(answer, **kw): a PeerServer on the test's channel."""
    servers = []

    def make(answer, **kw):
        server = PeerServer(nodes.bus(), answer, **kw)
        servers.append(server)
        return server
    yield make
    for server in servers:
        server.close()


# -- tables the tests fill, shown after the run ----------------------------------

#: Rows of the interop table per addressing mode (test_interop_addressing).
INTEROP_ROWS = []
INTEROP_COLUMNS = ("mode", "link", "tester", "ECU", "BS", "STmin", "request", "answer",
                   "largest block", "result")


def _markdown_table(write, title, columns, records):
    write("")
    write(title)
    for cells in (columns, ["---"] * len(columns)):
        write("| " + " | ".join(cells) + " |")
    for r in records:
        write("| " + " | ".join(str(r.get(c, "")) for c in columns) + " |")


def pytest_terminal_summary(terminalreporter):
    if INTEROP_ROWS:
        write = terminalreporter.write_line
        _markdown_table(write, "Interop with python-can-isotp per addressing mode (request, answer: bytes"
               " of the segmented messages; largest block: the most consecutive frames between"
               " two flow control frames, both directions)", INTEROP_COLUMNS, INTEROP_ROWS)
        passed = sum(1 for r in INTEROP_ROWS if r["result"] == "pass")
        write("interop: %d of %d cells passed" % (passed, len(INTEROP_ROWS)))
