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
import threading
import time

from . import bus as _bus
from . import native
from .client import Client, Response
from .errors import CancelledError, ClosedError, NegativeResponseError, SendError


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
    read/write_data_by_identifier when no codec is given.
    """

    def __init__(self, bus, tx_id, rx_id, fd=False, *, extended_id=None, max_frame_len=None,
                 bitrate_switch=True, timeout_ms=1000, pending_timeout_ms=5000, fill_byte=0xCC,
                 padding=1, st_min=0, block_size=0, fc_timeout_ms=1000, iso_strict=True,
                 event_wait=True, any_nrc=False, send_timeout_s=1.0, notifier=None,
                 data_identifiers=None):
        self.tx_id = native.check_id(tx_id, "tx_id")
        self.rx_id = native.check_id(rx_id, "rx_id")
        self.fd = bool(fd)
        self._rx_extended = _bus.is_extended(rx_id, extended_id)
        _bus.is_extended(tx_id, extended_id)
        if max_frame_len is None:
            max_frame_len = 64 if fd else 8
        if not fd and max_frame_len != 8:
            raise ValueError("classic CAN carries 8 bytes a frame; use fd=True for more")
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
        self._inst = native.Instance(transmit=self._transmit)
        try:
            self._set_timing(self._default_timing)
            self._inst.set_transport(version=1 if fd else 0, max_frame_len=max_frame_len,
                                     st_min=st_min, block_size=block_size, fill_byte=fill_byte,
                                     frame_type=1 if fd else 0, fc_timeout_ms=fc_timeout_ms,
                                     padding=padding)
            self._port = _bus.acquire_port(bus, notifier)
            self._port.add_route(self.rx_id, self._rx_extended, self._receive)
        except BaseException:
            self._inst.close()
            raise

    # -- bus glue -----------------------------------------------------------

    def _transmit(self, frames):
        for frame in frames:
            self._writer.send(frame.id, frame.data)

    def _receive(self, msg):
        try:
            self._inst.on_receive(msg.arbitration_id, msg.data, _bus.frame_type_of(msg))
        except ClosedError:
            pass

    @property
    def instance(self):
        """The layer-1 native.Instance underneath."""
        return self._inst

    @property
    def bus(self):
        return self._writer.bus

    # -- life cycle ---------------------------------------------------------

    def close(self):
        """Cancels what runs, stops the keep-alive, leaves the bus and
        releases the library instance. Idempotent."""
        if self._inst.closed:
            return
        self.cancel()
        if self._port is not None:
            self._port.remove_route(self.rx_id, self._rx_extended, self._receive)
            _bus.release_port(self._port)
            self._port = None
        self._inst.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def closed(self):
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

    def cancel(self, timeout_s=5.0):
        """Ends the request or transfer running on another thread: it raises
        CancelledError there. Returns once it has ended (True), or False when
        nothing was running. Without a running request it has no effect on
        the next one. Called from the operation's own thread (a progress
        function), it makes the operation end at its next step."""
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

    def request(self, sid, data=b"", *, suppress=False, timeout_ms=None, pending_timeout_ms=None,
                raise_negative=True):
        """Sends sid + data and returns the Response, or None when
        *suppress* (the library's sups flag: no positive response awaited;
        the suppress bit of a sub-function is the caller's to set).
        Negative responses raise NegativeResponseError unless
        raise_negative=False. timeout_ms / pending_timeout_ms override P2 /
        P2* for this request."""
        native.check_uint(sid, 8, "sid")
        if self._inst.closed:
            raise ClosedError("the tester is closed")
        timing = (self._default_timing[0] if timeout_ms is None
                  else native.check_uint(timeout_ms, 16, "timeout_ms"),
                  self._default_timing[1] if pending_timeout_ms is None
                  else native.check_uint(pending_timeout_ms, 16, "pending_timeout_ms"))
        with self._operation():
            self._check_cancel()
            self._set_timing(timing)
            try:
                raw = self._inst.request(self.tx_id, self.rx_id, sid, data, sups=suppress)
            except SendError:
                # A stop during the sending of a multi-frame request ends it
                # as a failed send.
                if self._cancel.is_set():
                    raise CancelledError(native.STATUS_CANCEL, "cancelled while sending") from None
                raise
        if raw.suppressed:
            return None
        rsp = Response(sid, raw.positive, raw.data, None if raw.positive else raw.nrc)
        if not rsp.positive and raise_negative:
            raise NegativeResponseError(rsp)
        return rsp

    def _keep_alive(self, period_s, suppress, can_id=None):
        return KeepAlive(self, period_s, suppress, self.tx_id if can_id is None else can_id)

    def __repr__(self):
        return "<oxel.Tester tx=0x%X rx=0x%X%s%s>" % (self.tx_id, self.rx_id, " fd" if self.fd else "",
                                                      " closed" if self.closed else "")


class KeepAlive:
    """The library's tester present while the with block runs."""

    def __init__(self, tester, period_s, suppress, can_id):
        if isinstance(period_s, bool) or not isinstance(period_s, (int, float)):
            raise TypeError("period_s must be a number of seconds")
        period_ms = round(period_s * 1000)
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
