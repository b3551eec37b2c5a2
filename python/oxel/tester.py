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
import weakref
from typing import Any, Callable, Dict, Optional, Tuple

import can

from . import bus as _bus
from . import native
from .client import BytesLike, Client, Response  # noqa: F401 - BytesLike in annotations
from .errors import (CancelledError, ClosedError, NegativeResponseError, RequestTimeoutError,
                     SendError)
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


def pending_service(data):
    """The service of a single frame carrying 7F <sid> 78 (response
    pending), classic or CAN FD escape form; None for any other frame."""
    if len(data) >= 4 and data[0] == 0x03:
        payload = data[1:4]
    elif len(data) >= 5 and data[0] == 0x00 and data[1] == 0x03:
        payload = data[2:5]
    else:
        return None
    return payload[1] if payload[0] == 0x7F and payload[2] == 0x78 else None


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
    """

    def __init__(self, bus: "can.BusABC", tx_id: int, rx_id: int, fd: bool = False, *,
                 extended_id: Optional[bool] = None, max_frame_len: Optional[int] = None,
                 bitrate_switch: bool = True, timeout_ms: int = 1000,
                 pending_timeout_ms: int = 5000, fill_byte: int = 0xCC, padding: int = 1,
                 st_min: int = 0, block_size: int = 0, fc_timeout_ms: int = 1000,
                 iso_strict: bool = True, event_wait: bool = True, any_nrc: bool = False,
                 send_timeout_s: float = 1.0, notifier: "Optional[can.Notifier]" = None,
                 data_identifiers: Optional[Dict[int, Any]] = None,
                 iso_version: Optional[int] = None, overall_timeout_s: Optional[float] = None,
                 on_pending: Optional[Callable[[int], Any]] = None,
                 use_server_timing: bool = False) -> None:
        self.tx_id = native.check_id(tx_id, "tx_id")
        self.rx_id = native.check_id(rx_id, "rx_id")
        self.fd = bool(fd)
        self._rx_extended = _bus.is_extended(rx_id, extended_id)
        _bus.is_extended(tx_id, extended_id)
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
        self._op_owner = None  # thread running the outermost operation; guarded by _state
        self._cancel = threading.Event()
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
            self._port = _bus.acquire_port(bus, notifier)
            self._port.add_route(self.rx_id, self._rx_extended, self._receiver)
        except BaseException:
            self._inst.close()
            raise
        self._finalizer = weakref.finalize(self, _release, self._port,
                                           (self.rx_id, self._rx_extended), self._receiver,
                                           self._inst)

    # -- bus glue -----------------------------------------------------------

    def _receive(self, msg):
        try:
            self._inst.on_receive(msg.arbitration_id, msg.data, _bus.frame_type_of(msg))
        except ClosedError:
            return
        sid = pending_service(msg.data)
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def closed(self) -> bool:
        return self._inst.closed

    # -- operations and cancel ----------------------------------------------

    @contextlib.contextmanager
    def _operation(self):
        """One request or a sequence of them (a download) that cancel()
        ends as a whole."""
        with self._op_lock:
            with self._state:
                outer = self._op_owner is None
                if outer:
                    self._op_owner = threading.get_ident()
                    self._cancel.clear()
            try:
                yield
            finally:
                if outer:
                    with self._state:
                        self._op_owner = None
                        self._state.notify_all()

    def _check_cancel(self):
        if self._cancel.is_set():
            raise CancelledError(native.STATUS_CANCEL, "cancelled")

    def cancel(self, timeout_s: float = 5.0) -> bool:
        """Ends the request or transfer running on another thread: it raises
        CancelledError there. Returns once it has ended (True), or False when
        nothing was running. Without a running request it has no effect on
        the next one. Called from the operation's own thread (a progress
        function), it makes the operation end at its next step."""
        check_seconds(timeout_s, "timeout_s")
        with self._state:
            if self._op_owner is None:
                return False
            self._cancel.set()
            if self._op_owner == threading.get_ident():
                return True
            deadline = time.monotonic() + timeout_s
            # A stop that lands between two requests, or before the library
            # has started the request, is lost: repeat it until the
            # operation is over.
            while self._op_owner is not None and time.monotonic() < deadline:
                try:
                    self._inst.stop()
                except ClosedError:
                    break
                self._state.wait(0.002)
            return self._op_owner is None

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

    def request(self, sid: int, data: "BytesLike" = b"", *, suppress: bool = False,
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
            raise ClosedError("the tester is closed")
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
            deadline = None if limit is None else time.monotonic() + limit
            self._writer.take_error()  # a refusal of an earlier request is not this one's
            try:
                raw = self._inst.request(self.tx_id, self.rx_id, sid, payload, sups=suppress,
                                         deadline=deadline)
            except SendError as exc:
                # A stop during the sending of a multi-frame request ends it
                # as a failed send.
                if self._cancel.is_set():
                    raise CancelledError(native.STATUS_CANCEL, "%s: cancelled while sending"
                                         % what) from None
                refused = self._writer.take_error()
                raise SendError(exc.status, "%s on 0x%X: %d bytes could not be sent (%s)" % (
                    what, self.tx_id, 1 + len(payload),
                    "the bus refused a frame: %s" % refused if refused else
                    "the bus refused a frame, or the ECU's flow control was missing or refused")
                ) from None
            except RequestTimeoutError as exc:
                message = ("%s on 0x%X: no answer on 0x%X within %s" % (
                    what, self.tx_id, self.rx_id,
                    "the overall limit of %g s" % limit if "time limit" in str(exc) else
                    "P2 %d ms (P2* %d ms after a response pending)" % timing))
                log.warning("%s", message)
                raise RequestTimeoutError(exc.status, message) from None
            except CancelledError:
                raise CancelledError(native.STATUS_CANCEL, "%s: cancelled" % what) from None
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

    def _keep_alive(self, period_s, suppress, can_id=None):
        return KeepAlive(self, period_s, suppress, self.tx_id if can_id is None else can_id)

    def __repr__(self):
        return "<oxel.Tester tx=0x%X rx=0x%X%s%s>" % (self.tx_id, self.rx_id, " fd" if self.fd else "",
                                                      " closed" if self.closed else "")


class KeepAlive:
    """The library's tester present while the with block runs."""

    def __init__(self, tester, period_s, suppress, can_id):
        period_ms = round(check_seconds(period_s, "period_s") * 1000)
        if not 0 <= period_ms <= 0xFFFF:
            raise ValueError("period_s must be 0 to 65.535 s")
        self._tester = tester
        self._args = (native.check_id(can_id), period_ms, bool(suppress))

    def __enter__(self):
        can_id, period_ms, suppress = self._args
        self._tester.instance.set_tester_present(True, can_id, period_ms, suppress)
        return self

    def __exit__(self, *exc):
        if not self._tester.closed:
            self._tester.instance.set_tester_present(False)
