# SPDX-License-Identifier: MIT
"""Functional requests: one request on a functional identifier (0x7DF for
OBD-style addressing), every ECU's answer collected within the time limit.

ISO 15765-2 allows single frames only on a functional id; the ECUs answer on
their own response ids, and an ECU whose answer needs several frames waits
for this side's flow control on its own physical request id.

How it is built on the library: one library instance per ECU runs the
request as if it were alone, with the functional id as its source and the
ECU's response id as its destination, so that the library reassembles that
ECU's answer and follows its response-pending answers (P2*) by itself. The
transmit function of each instance keeps the request's single frame off the
bus and sends every flow control frame on that ECU's physical id. Once all
instances wait for their answers, the group puts the request frame on the
bus once::

    >>> import can, oxel
    >>> group = oxel.FunctionalGroup(can.Bus(interface="virtual", channel="obd"), 0x7DF,
    ...                              {"engine": (0x7E0, 0x7E8), "gearbox": (0x7E1, 0x7E9)},
    ...                              timeout_ms=50)
    >>> answers = group.request(0x22, b"\\xF1\\x90")  # doctest: +SKIP
    >>> answers["engine"].data  # doctest: +SKIP
    b'\\xf1\\x90OXELSIMECU0000001'
    >>> group.close()

Extended addressing (oxel.addressing): target_address is the functional
target address every ECU behind the gateway takes, source_address this
tester's; each ECU is given as (tx_id, rx_id, its own address), since this
side's flow control to it carries that address. Mixed addressing:
address_extension, and on 29-bit identifiers a functional_id left out is
built from target_address and source_address (0x18CD<TA><SA>).
"""

import threading
from typing import Any, Dict, Iterable, List, Mapping, Optional, Tuple, TypeVar, Union

from can.bus import BusABC
from can.notifier import Notifier

from . import addressing as _addressing
from . import bus as _bus
from . import native
from .addressing import Addressing
from .client import Response
from .errors import ClosedError, RequestTimeoutError, SendError
from .tester import check_padding

_Self = TypeVar("_Self", bound="FunctionalGroup")
#: One ECU of a group: (tx_id, rx_id), or (tx_id, rx_id, its address) in
#: extended addressing.
EcuIds = Union[Tuple[int, int], Tuple[int, int, int]]


class FunctionalResponses(Dict[Any, Response]):
    """{ecu name: Response} of every ECU that answered (negative answers
    included); ``silent`` lists the ECUs without an answer in time,
    ``errors`` maps an ECU to the exception its exchange ended with
    otherwise (a flow control frame that could not be sent ...)."""

    def __init__(self) -> None:
        super().__init__()
        self.silent: List[Any] = []
        self.errors: Dict[Any, Exception] = {}


class _Member:
    def __init__(self, name, tx_id, rx_id, address=None):
        self.name = name
        self.tx_id = tx_id
        self.rx_id = rx_id
        self.address = address  # extended: the ECU's own address, for its flow control
        self.inst = None
        self.extended = False
        self.receiver = None
        self.armed = threading.Event()  # the request's frame reached the transmit function
        self.done = threading.Event()
        self.frame = None
        self.outcome = None


class FunctionalGroup:
    """ECUs reached together through *functional_id*. *ecus* maps a name to
    (tx_id, rx_id), the ECU's physical request id (where this side's flow
    control goes) and its response id; a plain list of pairs names each ECU
    by its response id. The other keywords are the Tester's (addressing,
    see above)."""

    def __init__(self, bus: BusABC, functional_id: Optional[int],
                 ecus: Union[Mapping[Any, EcuIds], Iterable[EcuIds]],
                 fd: bool = False, *, extended_id: Optional[bool] = None,
                 max_frame_len: Optional[int] = None, bitrate_switch: bool = True,
                 timeout_ms: int = 1000, pending_timeout_ms: int = 5000, fill_byte: int = 0xCC,
                 padding: int = 1, st_min: int = 0, block_size: int = 0,
                 fc_timeout_ms: int = 1000, iso_strict: bool = True, send_timeout_s: float = 1.0,
                 notifier: Optional[Notifier] = None, addressing: Addressing = "normal",
                 target_address: Optional[int] = None, source_address: Optional[int] = None,
                 address_extension: Optional[int] = None) -> None:
        if (functional_id is None and addressing == "mixed" and target_address is not None
                and source_address is not None):
            functional_id = _addressing.mixed_29bit_id(target_address, source_address,
                                                       functional=True)
            target_address = source_address = None
        #: The checked addressing of the functional request (its rx_id unused).
        self.addressing = _addressing.resolve(addressing, functional_id, functional_id,
                                              target_address, source_address, address_extension,
                                              "functional_id", "functional_id")
        self.functional_id = self.addressing.tx_id
        _bus.is_extended(self.functional_id, extended_id)
        self._members = [self._member(name, ids) for name, ids in (
            ecus.items() if isinstance(ecus, Mapping) else [(e[1], e) for e in ecus])]
        if not self._members:
            raise ValueError("a functional group needs at least one ECU")
        self.fd = bool(fd)
        self.max_frame_len = max_frame_len or (64 if fd else 8)
        self._extended_id = extended_id
        self._writer = _bus.FrameWriter(bus, fd, bitrate_switch, extended_id, send_timeout_s)
        self._timing = (native.check_uint(timeout_ms, 16, "timeout_ms"),
                        native.check_uint(pending_timeout_ms, 16, "pending_timeout_ms"))
        self._lock = threading.Lock()  # one functional request at a time
        self._port = None
        check_padding(padding)
        options = native.OPTION_EVENT_WAIT | (native.OPTION_ISO_STRICT if iso_strict else 0)
        try:
            for m in self._members:
                m.inst = native.Instance(transmit=_transmitter(m, self.functional_id, self._writer,
                                                               self.addressing.pci_offset))
                self.addressing.apply(m.inst)
                m.inst.set_session(self._timing[0], self._timing[1], options)
                m.inst.set_transport(version=1 if fd else 0, max_frame_len=self.max_frame_len,
                                     st_min=st_min, block_size=block_size, fill_byte=fill_byte,
                                     frame_type=1 if fd else 0, fc_timeout_ms=fc_timeout_ms,
                                     padding=padding)
            self._port = _bus.acquire_port(bus, notifier)
            for m in self._members:
                m.extended = _bus.is_extended(m.rx_id, extended_id)
                m.receiver = _receiver(m.inst)
                self._port.add_route(m.rx_id, m.extended, m.receiver)
        except BaseException:
            _release(self._port, self._members)
            raise
        # Nothing the library or the bus holds reaches the group: dropped,
        # it leaves the bus and releases its instances.
        self._finalizer = native.release_at_exit(self, _release, self._port, self._members)

    def _member(self, name, ids):
        if not isinstance(ids, tuple) or len(ids) not in (2, 3):
            raise TypeError("ECU %r: (tx_id, rx_id) or (tx_id, rx_id, address), not %r"
                            % (name, ids))
        extended = self.addressing.mode == native.ADDRESSING_EXTENDED
        if extended != (len(ids) == 3):
            raise ValueError("ECU %r: %s" % (name, "(tx_id, rx_id, address): in extended"
                                             " addressing its flow control carries its address"
                                             if extended else "an address needs addressing="
                                             "'extended'"))
        address = native.check_uint(ids[2], 8, "address") if extended else None
        return _Member(name, native.check_id(ids[0], "tx_id"), native.check_id(ids[1], "rx_id"),
                       address)

    def _run(self, m, sid, data):
        try:
            raw = m.inst.request(self.functional_id, m.rx_id, sid, data)
            m.outcome = Response.of(sid, raw)
        except Exception as exc:  # reported per ECU
            m.outcome = exc
        finally:
            m.armed.set()
            m.done.set()

    def request(self, sid: int, data: native.BytesLike = b"", *,
                arm_timeout_s: float = 5.0) -> FunctionalResponses:
        """Sends sid + data once on the functional id and returns
        FunctionalResponses with every answer that came within timeout_ms
        (P2, extended by each ECU's response-pending answers)."""
        native.check_uint(sid, 8, "sid")
        data = native.as_bytes(data)
        limit = (self.max_frame_len - 2 if self.fd else 7) - self.addressing.pci_offset
        if 1 + len(data) > limit:
            raise ValueError("a functional request must fit in one single frame (%d bytes here),"
                             " not %d" % (limit, 1 + len(data)))
        self._check_open()  # before the lock, which a forked child may find taken
        with self._lock:
            self._check_open()
            for m in self._members:
                m.armed.clear()
                m.done.clear()
                m.frame = m.outcome = None
            threads = [threading.Thread(target=self._run, args=(m, sid, data), daemon=True,
                                        name="oxel-functional-%s" % m.name) for m in self._members]
            for t in threads:
                t.start()
            try:
                return self._collect(threads, arm_timeout_s)
            except BaseException:  # Ctrl-C: end every member's request
                self._stop_members()
                raise

    def _check_open(self):
        if any(m.inst is None or m.inst.closed for m in self._members):
            raise ClosedError("the functional group is closed")

    def _stop_members(self):
        for m in self._members:
            while not m.done.wait(0.002):
                m.inst.stop()

    def _collect(self, threads, arm_timeout_s):
        armed = all(m.armed.wait(arm_timeout_s) and m.frame is not None for m in self._members)
        send_error = None
        if armed:
            try:
                self._writer.send(self.functional_id, self._members[0].frame)
            except Exception as exc:
                send_error = exc
        if not armed or send_error is not None:
            self._stop_members()
        for t in threads:
            t.join()
        if send_error is not None:
            raise SendError(native.STATUS_SEND_FAIL, "the functional request could not be sent:"
                            " the bus refused it (%s)" % send_error) from send_error
        result = FunctionalResponses()
        for m in self._members:
            if isinstance(m.outcome, Response):
                result[m.name] = m.outcome
            elif isinstance(m.outcome, RequestTimeoutError):
                result.silent.append(m.name)
            else:
                result.errors[m.name] = m.outcome
        if not armed:
            raise next((e for e in result.errors.values()), SendError(
                native.STATUS_SEND_FAIL, "the functional request was not built"))
        return result

    def close(self) -> None:
        """Leaves the bus and releases the instances. Idempotent."""
        self._finalizer()

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _transmitter(m, functional_id, writer, pci_offset=0):
    def transmit(frames):
        for f in frames:
            pci = f.data[pci_offset] >> 4 if len(f.data) > pci_offset else None
            if pci == 0 and f.id == functional_id and not m.armed.is_set():
                m.frame = f.data  # the group sends it, once for all ECUs
                m.armed.set()
            elif pci == 3:
                # Flow control to this ECU only: in extended addressing behind
                # its own address, not the functional one.
                data = f.data if m.address is None else bytes([m.address]) + f.data[1:]
                writer.send(m.tx_id, data)
            else:
                return 1  # nothing else belongs on a functional exchange
        return 0
    return transmit


def _receiver(inst):
    def receive(msg):
        try:
            inst.on_receive(msg.arbitration_id, msg.data, _bus.frame_type_of(msg))
        except ClosedError:
            pass
    return receive


def _release(port, members):
    if port is not None:
        for m in members:
            if m.receiver is not None:
                port.remove_route(m.rx_id, m.extended, m.receiver)
        _bus.release_port(port)
    for m in members:
        if m.inst is not None:
            m.inst.close()
