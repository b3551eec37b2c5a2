# SPDX-License-Identifier: MIT
"""Layer 2: a tester on a python-can bus, with the services of layer 3.

::

    >>> import can, oxel, oxel.sim
    >>> ecu = oxel.sim.SimulatedEcu(can.Bus(interface="virtual", channel="doc"), 0x7E0, 0x7E8)
    >>> tester = oxel.Tester(can.Bus(interface="virtual", channel="doc"), 0x7E0, 0x7E8)
    >>> tester.read_data_by_identifier(0xF190, codec="ascii")
    'OXELSIMECU0000001'
    >>> tester.request(0x22, b"\\xF1\\x8C").data[2:]
    b'OXEL-SN-0001'
    >>> tester.close(); ecu.close()

Give every node (tester, simulated ECU) a bus object of its own, as every
node on a real bus has its own controller: a python-can bus does not hand a
node the frames it sent itself.
"""

import contextlib
import logging
import math
import threading
import time
from typing import Any, Callable, Dict, Iterator, Literal, Optional, Tuple, TypeVar, overload

from can.bus import BusABC
from can.notifier import Notifier

from . import addressing as _addressing
from . import bus as _bus
from . import native
from .addressing import Addressing
from .client import BytesLike, Client, Response
from .errors import (STOP_DEADLINE, STOP_INTERRUPT, CancelledError, ClosedError,
                     NegativeResponseError, RequestTimeoutError, SendError, StatusError)
from .services import describe

log = logging.getLogger("oxel")

#: The ISO 15765-2 editions a tester sends with, and the longest message each
#: carries: 4095 bytes in a 12-bit first frame (2004), 2**32 - 1 in the
#: escape form (2016).
ISO_VERSIONS = {2004: 0, 2016: 1}
MAX_MESSAGE = {2004: 0xFFF, 2016: 0xFFFFFFFF}


def check_padding(padding):
    """0 (shortest frames), 1 (at least 8 bytes) or 2 (always max_frame_len)."""
    if native.check_uint(padding, 8, "padding") not in (0, 1, 2):
        raise ValueError("padding must be 0 (shortest frames), 1 (at least 8 bytes) or 2 (full"
                         " frames), not %d" % padding)
    return padding


def check_seconds(value, name, allow_none=False):
    """A finite, non-negative number of seconds (None when allowed)."""
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("%s must be a number of seconds, not %s" % (name, type(value).__name__))
    if not (math.isfinite(value) and value >= 0):
        raise ValueError("%s must be a finite number of seconds >= 0, not %r" % (name, value))
    return value


def pending_service(data, pci_offset=0):
    """The service of a single frame carrying 7F <sid> 78 (response
    pending), classic or CAN FD escape form, its PCI after *pci_offset*
    address bytes; None for any other frame. Called for every frame the
    tester takes: it reads the frame in place, with no copy."""
    pci, n = pci_offset, len(data) - pci_offset
    if n >= 4 and data[pci] == 0x03:
        payload = pci + 1
    elif n >= 5 and data[pci] == 0x00 and data[pci + 1] == 0x03:
        payload = pci + 2
    else:
        return None
    if data[payload] == 0x7F and data[payload + 2] == 0x78:
        return data[payload + 1]
    return None


class _Operation:
    """The outermost operation of a tester: the thread that runs it, and
    whether cancel() has ended it (guarded by the tester's _state)."""

    __slots__ = ("thread", "cancelled")

    def __init__(self, thread: int) -> None:
        self.thread = thread
        self.cancelled = False


_Self = TypeVar("_Self", bound="Tester")


def _release(port, route, receiver, inst):
    """Leaves the bus and releases the instance: close(), or the tester
    dropped without it. Holds nothing of the tester itself."""
    if port is not None:
        port.remove_route(route[0], route[1], receiver)
        _bus.release_port(port)
    inst.close()


class Tester(Client):
    """A UDS tester on a python-can *bus*: requests go out on *tx_id*,
    responses are taken on *rx_id*.

    fd: CAN FD (ISO 15765-2:2016 frame lengths, up to *max_frame_len* data
    bytes, 64 by default; frames with bit rate switch unless
    bitrate_switch=False). extended_id: None chooses 29-bit identifiers for
    ids above 0x7FF, True or False forces them. timeout_ms and
    pending_timeout_ms are P2 and P2*; st_min, block_size are what this side
    asks for in its flow control frames; fc_timeout_ms how long it waits for
    the ECU's. notifier: a can.Notifier already reading the bus (one of the
    tester's own otherwise). data_identifiers: {did: codec} used by
    read/write_data_by_identifier when no codec is given. iso_version: 2004
    (classic CAN's default, messages up to 4095 bytes) or 2016 (CAN FD's,
    selectable on classic CAN). overall_timeout_s: the longest any request
    may take, response pending included. on_pending(service): called for
    each 7F <service> 78. use_server_timing: P2 / P2* from the answers to
    diagnostic_session_control(). Dropped without close(), the tester is
    closed all the same.

    Extended and mixed addressing (oxel.addressing), with python-can-isotp's
    keywords: addressing="extended" with target_address (the ECU's address,
    byte 0 of every frame sent, the keep-alive's too) and source_address
    (this tester's, byte 0 of the frames taken); addressing="mixed" with
    address_extension, on 11-bit identifiers or on the 29-bit 0x18CE<TA><SA>
    ones, which target_address and source_address build when tx_id and
    rx_id are left out.
    """

    def __init__(self, bus: BusABC, tx_id: Optional[int] = None, rx_id: Optional[int] = None,
                 fd: bool = False, *,
                 extended_id: Optional[bool] = None, max_frame_len: Optional[int] = None,
                 bitrate_switch: bool = True, timeout_ms: int = 1000,
                 pending_timeout_ms: int = 5000, fill_byte: int = 0xCC, padding: int = 1,
                 st_min: int = 0, block_size: int = 0, fc_timeout_ms: int = 1000,
                 iso_strict: bool = True, event_wait: bool = True, any_nrc: bool = False,
                 send_timeout_s: float = 1.0, notifier: Optional[Notifier] = None,
                 data_identifiers: Optional[Dict[int, Any]] = None,
                 iso_version: Optional[int] = None, overall_timeout_s: Optional[float] = None,
                 on_pending: Optional[Callable[[int], Any]] = None,
                 use_server_timing: bool = False, addressing: Addressing = "normal",
                 target_address: Optional[int] = None, source_address: Optional[int] = None,
                 address_extension: Optional[int] = None) -> None:
        #: The checked addressing (oxel.addressing.NodeAddressing).
        self.addressing = _addressing.resolve(addressing, tx_id, rx_id, target_address,
                                              source_address, address_extension)
        self.tx_id = self.addressing.tx_id
        self.rx_id = self.addressing.rx_id
        self.fd = bool(fd)
        self._rx_extended = _bus.is_extended(self.rx_id, extended_id)
        _bus.is_extended(self.tx_id, extended_id)
        if max_frame_len is None:
            max_frame_len = 64 if fd else 8
        if not fd and max_frame_len != 8:
            raise ValueError("classic CAN carries 8 bytes a frame; use fd=True for more")
        if iso_version is None:
            iso_version = 2016 if fd else 2004
        if iso_version not in ISO_VERSIONS:
            raise ValueError("iso_version must be 2004 or 2016, not %r" % (iso_version,))
        if fd and iso_version == 2004:
            raise ValueError("CAN FD frames need the 2016 forms (iso_version=2016)")
        #: Data bytes of a frame: 8 on classic CAN, up to 64 on CAN FD.
        self.max_frame_len = max_frame_len
        #: The ISO 15765-2 edition of sent messages, 2004 or 2016.
        self.iso_version = iso_version
        #: The longest message the transport carries: 4095 (2004), 2**32-1 (2016).
        self.max_message_length = MAX_MESSAGE[iso_version]
        #: Every request ends after this many seconds at the latest (None: P2/P2* only).
        self.overall_timeout_s = check_seconds(overall_timeout_s, "overall_timeout_s", True)
        if on_pending is not None and not callable(on_pending):
            raise TypeError("on_pending must be callable: on_pending(service)")
        #: on_pending(service) for each 7F <service> 78 received.
        self.on_pending = on_pending
        #: Take P2 / P2* from the answers to diagnostic_session_control().
        self.use_server_timing = bool(use_server_timing)
        self.data_identifiers = dict(data_identifiers or {})
        self._writer = _bus.FrameWriter(bus, fd, bitrate_switch, extended_id, send_timeout_s)
        self._options = ((native.OPTION_ISO_STRICT if iso_strict else 0)
                         | (native.OPTION_EVENT_WAIT if event_wait else 0)
                         | (native.OPTION_ANY_NRC if any_nrc else 0))
        self._timing = None  # (P2, P2*) set in the library; guarded by _op_lock
        self._default_timing = (native.check_uint(timeout_ms, 16, "timeout_ms"),
                                native.check_uint(pending_timeout_ms, 16, "pending_timeout_ms"))
        self._op_lock = threading.RLock()  # one request or compound operation at a time
        self._state = threading.Condition()
        self._op: Optional[_Operation] = None  # the outermost operation running; guarded by _state
        # The flow status (low nibble of byte 0) of the last flow control
        # frame from the ECU during the running request, None before one:
        # written by the bus reader, read once the request has returned.
        self._flow_status: Optional[int] = None
        self._fc_timeout_ms = native.check_uint(fc_timeout_ms, 16, "fc_timeout_ms")
        self._port = None
        check_padding(padding)
        # The transmit function is the writer's, not the tester's, and the
        # route reaches the tester through a weak reference: nothing but the
        # caller holds the tester, which is released when dropped.
        self._inst = native.Instance(transmit=self._writer.send_frames)
        self._receiver = _bus.weak_receiver(self._receive)
        try:
            self._set_timing(self._default_timing)
            self._inst.set_transport(version=ISO_VERSIONS[iso_version], max_frame_len=max_frame_len,
                                     st_min=st_min, block_size=block_size, fill_byte=fill_byte,
                                     frame_type=1 if fd else 0, fc_timeout_ms=fc_timeout_ms,
                                     padding=padding)
            self.addressing.apply(self._inst)
            self._port = _bus.acquire_port(bus, notifier)
            self._port.add_route(self.rx_id, self._rx_extended, self._receiver)
        except BaseException:
            self._inst.close()
            raise
        self._finalizer = native.release_at_exit(self, _release, self._port,
                                                 (self.rx_id, self._rx_extended), self._receiver,
                                                 self._inst)

    # -- bus glue -----------------------------------------------------------

    def _receive(self, msg):
        offset = self.addressing.pci_offset
        ours = self.addressing.is_ours(msg.data)
        if ours and len(msg.data) > offset and msg.data[offset] >> 4 == 3:
            # Before the library sees it: a flow control frame may end the
            # request, which then reads it.
            self._flow_status = msg.data[offset] & 0x0F
        try:
            self._inst.on_receive(msg.arbitration_id, msg.data, _bus.frame_type_of(msg))
        except ClosedError:
            return
        sid = pending_service(msg.data, offset) if ours else None
        if sid is not None:
            log.debug("0x%X: response pending for service 0x%02X", self.rx_id, sid)
            if self.on_pending is not None:
                self.on_pending(sid)

    @property
    def instance(self):
        """The layer-1 native.Instance underneath."""
        return self._inst

    @property
    def bus(self):
        return self._writer.bus

    # -- life cycle ---------------------------------------------------------

    def close(self) -> None:
        """Cancels what runs, stops the keep-alive, leaves the bus and
        releases the library instance. Idempotent."""
        if self._inst.closed:
            return
        self.cancel()
        self._finalizer()

    def __enter__(self: "_Self") -> "_Self":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._inst.closed

    # -- operations and cancel ----------------------------------------------

    @contextlib.contextmanager
    def _operation(self) -> Iterator[None]:
        """One request or a sequence of them (a download) that cancel()
        ends as a whole."""
        with self._op_lock:
            with self._state:
                outer = self._op is None
                if outer:
                    self._op = _Operation(threading.get_ident())
            try:
                yield
            finally:
                if outer:
                    with self._state:
                        self._op = None
                        self._state.notify_all()

    @contextlib.contextmanager
    def _operation_if_idle(self) -> Iterator[bool]:
        """An operation when no other thread runs one (True), else nothing
        and at once (False)."""
        if not self._op_lock.acquire(blocking=False):
            yield False
            return
        try:
            with self._operation():
                yield True
        finally:
            self._op_lock.release()

    def _check_cancel(self) -> None:
        op = self._op  # read on the operation's own thread, for which it stays set
        if op is not None and op.cancelled:
            raise CancelledError(native.STATUS_CANCEL, "cancelled", native.STOP_CANCEL)

    def cancel(self, timeout_s: float = 5.0) -> bool:
        """Ends the request or transfer running on another thread: it raises
        CancelledError there. Requests that other threads have queued behind
        it run as they would have. Returns once it has ended (True), or False
        when nothing was running. Without a running request it has no effect
        on the next one. Called from the operation's own thread (a progress
        function), it makes the operation end at its next step."""
        check_seconds(timeout_s, "timeout_s")
        with self._state:
            op = self._op
            if op is None:
                return False
            op.cancelled = True
            if op.thread == threading.get_ident():
                return True
            deadline = time.monotonic() + timeout_s
            # A stop that lands between two requests of the operation, or
            # before the library has started the request, is lost: repeat it
            # until the operation is over. While it lasts, no other
            # operation's request can be in the library (it takes _state to
            # begin, held here but in the wait).
            while self._op is op and time.monotonic() < deadline:
                try:
                    self._inst.stop()
                except ClosedError:
                    break
                self._state.wait(0.002)
            return self._op is not op

    def _set_timing(self, timing):
        if timing != self._timing:
            self._inst.set_session(timing[0], timing[1], self._options)
            self._timing = timing

    @property
    def timing(self) -> Tuple[int, int]:
        """(P2, P2*) in milliseconds used by requests without their own."""
        return self._default_timing

    def set_timing(self, timeout_ms: int, pending_timeout_ms: int) -> None:
        """Sets P2 and P2* (milliseconds) for the requests that follow."""
        self._default_timing = (native.check_uint(timeout_ms, 16, "timeout_ms"),
                                native.check_uint(pending_timeout_ms, 16, "pending_timeout_ms"))

    @overload
    def request(self, sid: int, data: BytesLike = ..., *, suppress: Literal[False] = ...,
                timeout_ms: Optional[int] = ..., pending_timeout_ms: Optional[int] = ...,
                raise_negative: bool = ..., overall_timeout_s: Optional[float] = ...) -> Response:
        ...

    @overload
    def request(self, sid: int, data: BytesLike = ..., *, suppress: bool,
                timeout_ms: Optional[int] = ..., pending_timeout_ms: Optional[int] = ...,
                raise_negative: bool = ...,
                overall_timeout_s: Optional[float] = ...) -> Optional[Response]:
        ...

    def request(self, sid: int, data: BytesLike = b"", *, suppress: bool = False,
                timeout_ms: Optional[int] = None, pending_timeout_ms: Optional[int] = None,
                raise_negative: bool = True,
                overall_timeout_s: Optional[float] = None) -> Optional[Response]:
        """Sends sid + data and returns the Response, or None when
        *suppress* (the library's sups flag: no positive response awaited;
        the suppress bit of a sub-function is the caller's to set).
        Negative responses raise NegativeResponseError (the subclass of
        their NRC) unless raise_negative=False. timeout_ms /
        pending_timeout_ms override P2 / P2* for this request,
        overall_timeout_s the tester's overall limit (response pending
        included)."""
        native.check_uint(sid, 8, "sid")
        payload = native.as_bytes(data)
        if self._inst.closed:
            raise ClosedError("the tester was made before this process was forked; it belongs to"
                              " the parent: make a new one in this process"
                              if self._inst.inherited else "the tester is closed")
        timing = (self._default_timing[0] if timeout_ms is None
                  else native.check_uint(timeout_ms, 16, "timeout_ms"),
                  self._default_timing[1] if pending_timeout_ms is None
                  else native.check_uint(pending_timeout_ms, 16, "pending_timeout_ms"))
        limit = check_seconds(overall_timeout_s, "overall_timeout_s", True)
        if limit is None:
            limit = self.overall_timeout_s
        what = describe(sid, payload)
        log.debug("0x%X: request %s", self.tx_id, (bytes([sid]) + payload).hex(" "))
        with self._operation():
            self._check_cancel()
            self._set_timing(timing)
            self._flow_status = None
            deadline = None if limit is None else time.monotonic() + limit
            try:
                raw = self._inst.request(self.tx_id, self.rx_id, sid, payload, sups=suppress,
                                         deadline=deadline)
            except StatusError as exc:
                raise self._failure(exc, what, 1 + len(payload), timing, limit) from exc.__cause__
        if raw.suppressed:
            log.debug("0x%X: %s suppressed, no answer awaited", self.rx_id, what)
            return None
        rsp = Response.of(sid, raw)
        log.debug("0x%X: answer %s", self.rx_id, rsp.payload.hex(" "))
        if not rsp.positive:
            log.warning("%s: negative response 0x%02X %s", what, rsp.code, rsp.code_name)
            if raise_negative:
                raise NegativeResponseError(rsp, bytes([sid]) + payload)
        return rsp

    def _failure(self, exc, what, length, timing, limit):
        """The exception of a request that ended with *exc*, saying which
        request, on which identifier, and why."""
        where = "%s on 0x%X" % (what, self.tx_id)
        if isinstance(exc, CancelledError):
            why = "interrupted (Ctrl-C)" if exc.stopped_by == STOP_INTERRUPT else "cancelled"
            return CancelledError(exc.status, "%s: %s" % (where, why), exc.stopped_by)
        if isinstance(exc, RequestTimeoutError):
            message = "%s: no answer on 0x%X within %s" % (
                where, self.rx_id, "the overall limit of %g s" % limit
                if exc.stopped_by == STOP_DEADLINE else
                "P2 %d ms (P2* %d ms after a response pending)" % timing)
            log.warning("%s", message)
            return RequestTimeoutError(exc.status, message, exc.stopped_by)
        if isinstance(exc, SendError):
            return SendError(exc.status, "%s: %d bytes could not be sent: %s" % (
                where, length, self._send_failure_cause(exc, length)))
        return exc

    def _send_failure_cause(self, exc, length):
        """The one cause of a failed send, as far as this side can tell."""
        if exc.__cause__ is not None:
            return "the bus refused a frame (%s)" % (exc.__cause__,)
        if length > self.max_message_length:
            return "one ISO 15765-2:%d message carries at most %d bytes%s" % (
                self.iso_version, self.max_message_length,
                " (iso_version=2016 carries more)" if self.iso_version == 2004 else "")
        status = self._flow_status
        if status == 1:
            return "the ECU's flow control said wait (FC WAIT) and never let it go on"
        if status == 2:
            return "the ECU refused it with a flow control overflow (FS 2)"
        if status is not None and status != 0:
            return "the ECU's flow control carried the reserved flow status %d" % status
        return "no flow control came from the ECU on 0x%X within %d ms (fc_timeout_ms)" % (
            self.rx_id, self._fc_timeout_ms)

    def _keep_alive(self, period_s: float, suppress: bool,
                    can_id: Optional[int] = None) -> "KeepAlive":
        return KeepAlive(self, period_s, suppress, self.tx_id if can_id is None else can_id)

    def __repr__(self):
        return "<oxel.Tester tx=0x%X rx=0x%X%s%s%s>" % (
            self.tx_id, self.rx_id, " fd" if self.fd else "", self.addressing.describe(),
            " closed" if self.closed else "")


_KeepAliveSelf = TypeVar("_KeepAliveSelf", bound="KeepAlive")


class KeepAlive:
    """The library's tester present while the with block runs."""

    def __init__(self, tester: Tester, period_s: float, suppress: bool, can_id: int) -> None:
        period_ms = round(check_seconds(period_s, "period_s") * 1000)
        if not 0 <= period_ms <= 0xFFFF:
            raise ValueError("period_s must be 0 to 65.535 s")
        self._tester = tester
        self._args = (native.check_id(can_id), period_ms, bool(suppress))

    def __enter__(self: _KeepAliveSelf) -> _KeepAliveSelf:
        can_id, period_ms, suppress = self._args
        self._tester.instance.set_tester_present(True, can_id, period_ms, suppress)
        return self

    def __exit__(self, *exc: object) -> None:
        if not self._tester.closed:
            self._tester.instance.set_tester_present(False)
