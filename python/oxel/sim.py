# SPDX-License-Identifier: MIT
"""The project's simulated ECU (libsimecu_c.so) served on a python-can bus,
to test diagnostic scripts with no hardware::

    >>> import can, oxel, oxel.sim
    >>> with oxel.sim.SimulatedEcu(can.Bus(interface="virtual", channel="sim"), 0x7E0, 0x7E8,
    ...                            block_size=4, pending_count=1) as ecu, \\
    ...      oxel.Tester(can.Bus(interface="virtual", channel="sim"), 0x7E0, 0x7E8) as tester:
    ...     ecu.set_did(0x0123, b"hello")
    ...     tester.read_data_by_identifier(0x0123, codec="ascii")
    'hello'

The ECU answers the services of its built-in UDS server (simecu/README.md:
10, 11, 14, 19, 22, 2E, 31, 34/36/37, 3E ...); set_service() adds or replaces
services in Python. The library is found through $OXEL_SIMECU_LIBRARY,
beside this package, then the system loader (libsimecu_c.so.1).
"""

import ctypes
import logging
import os
import re
import threading
import time
import weakref
from ctypes import c_char_p, c_double, c_int32, c_int64, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p
from typing import (TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Sequence,
                    TypeVar, Union)

from . import _loader
from . import addressing as _addressing
from . import bus as _bus
from . import native
from .addressing import Addressing
from .errors import ClosedError

if TYPE_CHECKING:  # pragma: no cover - for the annotations only
    from can.bus import BusABC
    from can.notifier import Notifier

log = logging.getLogger("oxel")

SINK = ctypes.CFUNCTYPE(None, c_void_p, ctypes.POINTER(native.Frame))
SERVICE = ctypes.CFUNCTYPE(c_uint32, c_void_p, ctypes.POINTER(c_uint8), c_uint32, c_void_p)

_SIGNATURES = {
    "SIMECU_Create": (c_void_p, [c_uint32]),
    "SIMECU_Destroy": (None, [c_void_p]),
    "SIMECU_SetSink": (None, [c_void_p, c_void_p, SINK]),
    "SIMECU_SetService": (None, [c_void_p, c_void_p, SERVICE]),
    "SIMECU_ReplyAdd": (c_uint32, [c_void_p, c_char_p, c_uint32]),
    "SIMECU_OnFrames": (c_uint32, [c_void_p, ctypes.POINTER(native.Frame), c_uint32]),
    "SIMECU_SendMessage": (None, [c_void_p, c_char_p, c_uint32]),
    "SIMECU_SetInt": (c_int32, [c_void_p, c_char_p, c_int64]),
    "SIMECU_GetInt": (c_int32, [c_void_p, c_char_p, ctypes.POINTER(c_int64)]),
    "SIMECU_SetReal": (c_int32, [c_void_p, c_char_p, c_double]),
    "SIMECU_SetDropFrames": (None, [c_void_p, ctypes.POINTER(c_uint32), c_uint32]),
    "SIMECU_SetPlantedFaults": (c_int32, [c_void_p, c_char_p]),
    "SIMECU_GetPlantedFaults": (c_uint32, [c_void_p, c_char_p, c_uint32]),
    "SIMECU_PlantedFaultName": (c_char_p, [c_uint32]),
    "SIMECU_SetForcedNrc": (None, [c_void_p, c_uint8, c_uint8]),
    "SIMECU_SetDid": (None, [c_void_p, c_uint16, c_char_p, c_uint32]),
    "SIMECU_GetDid": (c_int64, [c_void_p, c_uint16, c_char_p, c_uint32]),
    "SIMECU_Downloaded": (c_uint64, [c_void_p, c_char_p, c_uint64]),
    "SIMECU_ResetServer": (None, [c_void_p]),
    "SIMECU_SetDtc": (c_int32, [c_void_p, c_uint32, c_uint8]),
    "SIMECU_RemoveDtc": (c_int32, [c_void_p, c_uint32]),
    "SIMECU_RemoveAllDtcs": (None, [c_void_p]),
    "SIMECU_GetDtcStatus": (c_int32, [c_void_p, c_uint32, ctypes.POINTER(c_uint8)]),
    "SIMECU_ListDtcs": (c_uint32, [c_void_p, ctypes.POINTER(c_uint32), c_uint32]),
    "SIMECU_SetDtcSnapshot": (c_int32, [c_void_p, c_uint32, c_uint8, c_uint16, c_char_p, c_uint32]),
    "SIMECU_SetDtcExtended": (c_int32, [c_void_p, c_uint32, c_uint8, c_char_p, c_uint32]),
    "SIMECU_GetDtcExtended": (c_int64, [c_void_p, c_uint32, c_uint8, c_char_p, c_uint32]),
    "SIMECU_SnapshotRequests": (c_uint32, [c_void_p]),
    "SIMECU_SnapshotRequest": (c_int64, [c_void_p, c_uint32, c_char_p, c_uint32]),
    "SIMECU_WaitForRequests": (c_uint32, [c_void_p, c_uint32, c_uint32]),
    "SIMECU_WaitIdle": (c_uint32, [c_void_p, c_uint32]),
    "SIMECU_Clear": (None, [c_void_p]),
}

#: Settings taken as reals; every other setting is an int (bools included).
REAL_SETTINGS = {"drop_probability", "duplicate_probability", "reorder_probability",
                 "corrupt_probability"}
#: The settings configure() takes (snake_case of the ECU's own names).
SETTINGS = ("frame_type", "max_frame_len", "padding", "fill_byte", "escape_first_frame_always",
            "block_size", "st_min", "wait_frames", "wait_interval_ms", "flow_status",
            "send_flow_control", "iso_strict", "strict", "s3_ms", "response_delay_ms", "pending_count", "pending_interval_ms",
            "silent", "seed", "cf_delay_ms", "stop_after_frames", "max_block_length") + tuple(
                sorted(REAL_SETTINGS))

_lib = None
_lib_lock = threading.Lock()
_live: "weakref.WeakSet[SimulatedEcu]" = weakref.WeakSet()  # open ECUs, closed at exit

#: service(request) -> None (the built-in server answers), one answer or a
#: list of them.
Service = Callable[[bytes], Union[None, bytes, bytearray, Sequence[bytes]]]
_Self = TypeVar("_Self", bound="SimulatedEcu")


def library():
    """libsimecu_c.so.1, loaded on first use."""
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib, _ = _loader.load("OXEL_SIMECU_LIBRARY", "libsimecu_c.so.1", "libsimecu_c.so.1",
                                   _SIGNATURES)
        return _lib


def planted_fault_names() -> List[str]:
    """The names of the faults that can be planted in the simulated ECU
    (the table in simecu/README.md), e.g. "accept-wrong-sn"."""
    names: List[str] = []
    while True:
        name = library().SIMECU_PlantedFaultName(len(names))
        if name is None:
            return names
        names.append(name.decode())


def _read_sized(read, *args):
    """Bytes of a C call read(*args, buf, cap) that returns the full length
    (negative: none) and copies at most cap bytes: asked for the length
    first, then for the bytes. None when there are none."""
    n = read(*args, None, 0)
    if n < 0:
        return None
    buf = ctypes.create_string_buffer(max(n, 1))
    n = min(n, read(*args, buf, n))
    return None if n < 0 else buf.raw[:n]


def _wait_ms(timeout_s):
    """Milliseconds of a wait: a finite number of seconds, 0 to 49 days."""
    if isinstance(timeout_s, bool) or not isinstance(timeout_s, (int, float)):
        raise TypeError("timeout_s must be a number of seconds, not %s" % type(timeout_s).__name__)
    if not 0 <= timeout_s <= 0xFFFFFFFF / 1000:
        raise ValueError("timeout_s must be 0 to 4294967 s, not %r" % timeout_s)
    return int(timeout_s * 1000)


def _wait_in_slices(wait, total_ms, slice_ms=50):
    """wait(ms) in slices of at most 50 ms until it holds or *total_ms* have
    passed: between two slices Python runs, so Ctrl-C ends the wait."""
    deadline = time.monotonic() + total_ms / 1000
    while True:
        left_ms = max(0, int((deadline - time.monotonic()) * 1000))
        if wait(min(left_ms, slice_ms)):
            return True
        if left_ms <= slice_ms:
            return False


def _camel(name):
    return re.sub(r"_([a-z])", lambda m: m.group(1).upper(), name)


class SimulatedEcu:
    """The simulated ECU on *bus*: takes requests on *rx_id*, answers on
    *tx_id*; with *functional_id* it takes single-frame requests on that id
    too. fd=True: CAN FD frames of up to *max_frame_len* (64) bytes. Other
    keywords are settings (see configure()). A service function may be
    given at once (see set_service()).

    Extended and mixed addressing (oxel.addressing) with python-can-isotp's
    keywords, named from the ECU's side: addressing="extended" takes frames
    whose byte 0 is *source_address* (the ECU's own address) and sends
    *target_address* (the tester's) in front of its own, and takes
    functional requests on functional_id behind *functional_address* (the
    functional target address; its own address by default);
    addressing="mixed" takes and sends *address_extension*, on 11-bit ids
    or on the 29-bit 0x18CE<TA><SA> ones, which target_address and
    source_address build when rx_id and tx_id are left out (rx_id
    0x18CE<source><target>, tx_id 0x18CE<target><source>). Left out in
    every other case, rx_id and tx_id are 0x7E0 and 0x7E8.
    """

    def __init__(self, bus: "BusABC", rx_id: Optional[int] = None, tx_id: Optional[int] = None,
                 fd: bool = False, *, functional_id: Optional[int] = None,
                 extended_id: Optional[bool] = None, bitrate_switch: bool = True,
                 notifier: "Optional[Notifier]" = None, service: Optional[Service] = None,
                 send_timeout_s: float = 1.0, addressing: Addressing = "normal",
                 target_address: Optional[int] = None, source_address: Optional[int] = None,
                 address_extension: Optional[int] = None,
                 functional_address: Optional[int] = None, **settings: Any) -> None:
        builds_ids = addressing == "mixed" and target_address is not None
        if not builds_ids:
            rx_id = 0x7E0 if rx_id is None else rx_id
            tx_id = 0x7E8 if tx_id is None else tx_id
        #: The checked addressing (oxel.addressing.NodeAddressing); its
        #: tx_id is the ECU's, its rx_id the tester's.
        self.addressing = _addressing.resolve(addressing, tx_id, rx_id, target_address,
                                              source_address, address_extension)
        if functional_address is not None and addressing != "extended":
            raise ValueError("functional_address belongs to addressing='extended'")
        self.rx_id = self.addressing.rx_id
        self.tx_id = self.addressing.tx_id
        self.functional_id = None if functional_id is None else native.check_id(
            functional_id, "functional_id")
        self._extended_id = extended_id
        self._writer = _bus.FrameWriter(bus, fd, bitrate_switch, extended_id, send_timeout_s)
        self._lock = threading.Lock()
        self._handle = None
        self._port = None
        self._service: Optional[Service] = None
        self._sink_cb = SINK(self._on_sink)
        self._service_cb = SERVICE(self._on_service)
        lib = library()
        handle = lib.SIMECU_Create(1)
        if not handle:
            raise MemoryError("SIMECU_Create failed")
        self._handle = handle
        _live.add(self)
        try:
            lib.SIMECU_SetSink(handle, None, self._sink_cb)
            self._set_int("requestId", self.rx_id)
            self._set_int("responseId", self.tx_id)
            if self.functional_id is not None:
                self._set_int("functionalId", self.functional_id)
            self._set_addressing(self.addressing, functional_address)
            self.configure(frame_type=1 if fd else 0, max_frame_len=64 if fd else 8)
            self.configure(**settings)
            if service is not None:
                self.set_service(service)
            self._routes = [(self.rx_id, _bus.is_extended(self.rx_id, extended_id))]
            if self.functional_id is not None:
                functional = (self.functional_id, _bus.is_extended(self.functional_id, extended_id))
                # In extended addressing the functional requests may come on
                # the physical identifier (behind another address byte): one
                # route, or the ECU would take each frame twice.
                if functional not in self._routes:
                    self._routes.append(functional)
            self._port = _bus.acquire_port(bus, notifier)
            for can_id, ext in self._routes:
                self._port.add_route(can_id, ext, self._receive)
        except BaseException:
            self.close()
            raise

    # -- life cycle ---------------------------------------------------------

    def close(self) -> None:
        """Leaves the bus and destroys the ECU. Idempotent."""
        if self._port is not None:
            for can_id, ext in self._routes:
                self._port.remove_route(can_id, ext, self._receive)
            _bus.release_port(self._port)
            self._port = None
        with self._lock:
            handle, self._handle = self._handle, None
        if handle:
            library().SIMECU_SetSink(handle, None, SINK())  # type: ignore[call-overload]
            library().SIMECU_Destroy(handle)
        _live.discard(self)

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _inherited_by_fork(self) -> None:
        """In a forked child: closed, with no call into the ECU, whose thread
        is the parent's."""
        self._handle = None
        self._port = None
        self._lock = threading.Lock()

    def __del__(self):
        try:
            self.close()
        except Exception:  # pragma: no cover
            pass

    @property
    def closed(self) -> bool:
        return self._handle is None

    def _h(self):
        handle = self._handle
        if handle is None:
            raise ClosedError("the simulated ECU is closed")
        return handle

    # -- frames -------------------------------------------------------------

    def _receive(self, msg):
        data = bytes(msg.data)
        can_id = msg.arbitration_id
        # Frames on the functional id reach the ECU on that id, in every mode:
        # it answers single frames there as physical requests, does not let
        # them disturb a physical reception, and keeps off the bus the
        # negative answers a functional request gets none of (NRC 11, 12, 31,
        # 7E, 7F).
        frame = native.Frame(id=can_id, type=_bus.frame_type_of(msg), len=min(len(data), 64))
        ctypes.memmove(frame.data, data, frame.len)
        with self._lock:  # close() must not destroy the ECU under this call
            if self._handle is not None:
                library().SIMECU_OnFrames(self._handle, ctypes.byref(frame), 1)

    def _on_sink(self, ctx, frame):
        try:
            f = frame.contents
            self._writer.send(f.id, bytes(f.data[:min(f.len, 64)]))
        except BaseException:  # noqa: B902 - nothing may unwind into the ECU
            log.exception("simulated ECU: a frame could not be sent")

    # -- settings -----------------------------------------------------------

    def _set_addressing(self, node, functional_address):
        self._set_int("addressing", node.mode)
        self._set_int("targetAddress", node.target_address)
        self._set_int("sourceAddress", node.source_address)
        self._set_int("addressExtension", node.address_extension)
        if functional_address is not None:
            self._set_int("functionalAddress",
                          native.check_uint(functional_address, 8, "functional_address"))

    def _set_int(self, name, value):
        if isinstance(value, bool):
            value = int(value)
        if not isinstance(value, int):
            raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
        rc = library().SIMECU_SetInt(self._h(), name.encode(), value)
        if rc == -2:
            raise ValueError("%s: %r is out of range" % (name, value))
        if rc != 0:
            raise ValueError("unknown or read-only setting %r" % name)

    def configure(self, **settings: Any) -> None:
        """Changes settings by name: frame_type, max_frame_len, padding,
        fill_byte, escape_first_frame_always, block_size and st_min of its
        flow control, wait_frames and wait_interval_ms (FC WAIT before each
        CTS), flow_status, send_flow_control; response_delay_ms,
        iso_strict (short single frames only in frames of up to 8 bytes),
        strict (a single or first frame on rx_id during a reception ends
        it, tester present only on rx_id and functional_id, and s3_ms, 5000
        by default, 0 none: a non-default session returns to the default
        when the tester falls silent that long);
        pending_count and pending_interval_ms (7F xx 78 before the answer),
        silent, seed, cf_delay_ms, stop_after_frames, max_block_length (the
        answer to 34 and 35, 0 to 65535; a longer TransferData is refused);
        drop_/duplicate_/reorder_/corrupt_probability (0 to 1) and drop_frames
        (indices of the frames it sends); planted_faults, names of
        planted_fault_names() (a list, or one comma-separated string; empty:
        none), deviations from ISO 15765-2 and ISO 14229 for a bench to
        catch. A value out of a setting's range (max_frame_len 13,
        flow_status -1, an unknown fault, ...) raises ValueError and changes
        nothing."""
        for name, value in settings.items():
            if name == "planted_faults":
                self._plant(value)
            elif name == "drop_frames":
                indices = (c_uint32 * len(value))(*value)
                library().SIMECU_SetDropFrames(self._h(), indices, len(value))
            elif name in REAL_SETTINGS:
                if not isinstance(value, (int, float)) or isinstance(value, bool):
                    raise TypeError("%s must be a number" % name)
                if library().SIMECU_SetReal(self._h(), _camel(name).encode(), float(value)) != 0:
                    raise ValueError("%s must be between 0 and 1" % name)
            elif name in SETTINGS:
                self._set_int(_camel(name), value)
            else:
                raise TypeError("unknown setting %r (known: %s)" % (name, ", ".join(SETTINGS)))

    def _plant(self, faults):
        names = [faults] if isinstance(faults, str) else list(faults)
        if not all(isinstance(n, str) for n in names):
            raise TypeError("planted_faults must be fault names (str)")
        joined = ",".join(n for n in names if n)
        if library().SIMECU_SetPlantedFaults(self._h(), joined.encode()) != 0:
            known = planted_fault_names()
            unknown = [n for part in names for n in part.split(",") if n and n not in known]
            raise ValueError("unknown planted fault %r (known: %s)" % (
                unknown[0] if unknown else joined, ", ".join(known)))

    @property
    def planted_faults(self) -> List[str]:
        """The names of the faults planted now, in the table's order."""
        raw = _read_sized(library().SIMECU_GetPlantedFaults, self._h())
        return [n for n in (raw or b"").decode().split(",") if n]

    def setting(self, name: str) -> int:
        """The current value of an int setting (or "session")."""
        value = c_int64()
        if library().SIMECU_GetInt(self._h(), _camel(name).encode(), ctypes.byref(value)) != 0:
            raise ValueError("unknown setting %r" % name)
        return value.value

    @property
    def session(self) -> int:
        """The diagnostic session the server is in (1 after power-on)."""
        return self.setting("session")

    # -- services -----------------------------------------------------------

    def set_service(self, service: Optional[Service]) -> None:
        """service(request: bytes) returns the answers: None lets the
        built-in server answer, bytes is one answer, a list of bytes several
        (an empty list: no answer). An exception answers 7F <sid> 10
        (generalReject) and is logged. None removes the service."""
        if service is not None and not callable(service):
            raise TypeError("service must be callable")
        self._service = service
        library().SIMECU_SetService(self._h(), None,
                                    self._service_cb if service is not None else SERVICE())  # type: ignore

    def _on_service(self, ctx, request, length, reply):
        req = b""
        try:
            req = ctypes.string_at(request, length)
            service = self._service
            answers = service(req) if service is not None else None
            if answers is None:
                return 1
            if isinstance(answers, (bytes, bytearray)):
                answers = [answers]
            for answer in answers:
                answer = bytes(answer)
                library().SIMECU_ReplyAdd(reply, answer, len(answer))
            return 0
        except BaseException:  # noqa: B902
            log.exception("simulated ECU: the service raised")
            sid = req[0] if req else 0
            library().SIMECU_ReplyAdd(reply, bytes([0x7F, sid, 0x10]), 3)
            return 0

    def set_forced_nrc(self, sid: int, nrc: int) -> None:
        """Every request of *sid* is answered 7F sid nrc (nrc 0 ends it)."""
        library().SIMECU_SetForcedNrc(self._h(), native.check_uint(sid, 8, "sid"),
                                      native.check_uint(nrc, 8, "nrc"))

    def set_did(self, did: int, data: native.BytesLike) -> None:
        data = native.as_bytes(data)
        library().SIMECU_SetDid(self._h(), native.check_uint(did, 16, "did"), data, len(data))

    def did(self, did: int) -> Optional[bytes]:
        """The data of an identifier, None when unknown."""
        native.check_uint(did, 16, "did")
        return _read_sized(library().SIMECU_GetDid, self._h(), did)

    # -- DTC memory ---------------------------------------------------------

    def set_dtc(self, code: int, status: int,
                snapshots: Optional[Mapping[int, Mapping[int, native.BytesLike]]] = None,
                extended: Optional[Mapping[int, native.BytesLike]] = None) -> None:
        """Adds the DTC *code* (its three bytes as an int, 0x012345 for
        P0123-45) with the statusOfDTC byte *status*, or sets the status of
        the one there. *snapshots* maps snapshot record numbers (0x00-0xFE)
        to ``{did: data}``, *extended* extended data record numbers
        (0x01-0xEF) to data; both are added to what the DTC holds. The ECU
        reports them with 19 01/02/04/06/0A and clears them with 14."""
        code = native.check_uint(code, 24, "code")
        status = native.check_uint(status, 8, "status")
        self._check_dtc(library().SIMECU_SetDtc(self._h(), code, status))
        for record, ids in (snapshots or {}).items():
            for did, data in ids.items():
                data = native.as_bytes(data)
                self._check_dtc(library().SIMECU_SetDtcSnapshot(
                    self._h(), code, native.check_uint(record, 8, "record"),
                    native.check_uint(did, 16, "did"), data, len(data)), code, record)
        for record, data in (extended or {}).items():
            data = native.as_bytes(data)
            record = native.check_uint(record, 8, "record")
            rc = library().SIMECU_SetDtcExtended(self._h(), code, record, data, len(data))
            self._check_dtc(rc, code, record)

    @staticmethod
    def _check_dtc(rc, code=None, record=None):
        if rc == -1:
            raise KeyError("no DTC %06X" % code)
        if rc == -2:
            raise ValueError("record number 0x%02X is out of range" % record if record is not None
                             else "DTC value out of range")

    def dtcs(self) -> Dict[int, int]:
        """{code: status} of every DTC the ECU keeps."""
        handle = self._h()
        n = library().SIMECU_ListDtcs(handle, None, 0)
        codes = (c_uint32 * max(n, 1))()
        n = min(n, library().SIMECU_ListDtcs(handle, codes, n))
        out = {}
        for code in codes[:n]:
            status = c_uint8()
            if library().SIMECU_GetDtcStatus(handle, code, ctypes.byref(status)) == 0:
                out[code] = status.value
        return out

    def extended_record(self, code: int, record: int) -> Optional[bytes]:
        """The data of an extended data record of a DTC, None when not there."""
        code = native.check_uint(code, 24, "code")
        record = native.check_uint(record, 8, "record")
        return _read_sized(library().SIMECU_GetDtcExtended, self._h(), code, record)

    def remove_dtc(self, code: int) -> None:
        """Forgets one DTC (KeyError when there is none)."""
        code = native.check_uint(code, 24, "code")
        self._check_dtc(library().SIMECU_RemoveDtc(self._h(), code), code)

    def remove_all_dtcs(self) -> None:
        """Forgets every DTC: 19 reports none."""
        library().SIMECU_RemoveAllDtcs(self._h())

    def downloaded(self) -> Optional[bytes]:
        """The bytes the last download (34, 36 ...) has stored so far."""
        return _read_sized(library().SIMECU_Downloaded, self._h())

    def reset(self) -> None:
        """The server back to its power-on state."""
        library().SIMECU_ResetServer(self._h())

    def send_message(self, message: native.BytesLike) -> None:
        """Sends a message unasked, like an answer."""
        message = native.as_bytes(message, "message")
        library().SIMECU_SendMessage(self._h(), message, len(message))

    # -- recordings ---------------------------------------------------------

    def requests(self) -> List[bytes]:
        """Every request the ECU has reassembled, tester presents included."""
        handle = self._h()
        count = library().SIMECU_SnapshotRequests(handle)
        return [_read_sized(library().SIMECU_SnapshotRequest, handle, i) for i in range(count)]

    def wait_for_requests(self, count: int, timeout_s: float = 5.0) -> bool:
        """True once *count* requests have been reassembled."""
        native.check_uint(count, 32, "count")
        return _wait_in_slices(lambda ms: library().SIMECU_WaitForRequests(self._h(), count, ms),
                               _wait_ms(timeout_s))

    def wait_idle(self, timeout_s: float = 5.0) -> bool:
        """True once the ECU has nothing queued or scheduled to send."""
        return _wait_in_slices(lambda ms: library().SIMECU_WaitIdle(self._h(), ms),
                               _wait_ms(timeout_s))

    def clear(self) -> None:
        """Forgets the recorded requests and frames."""
        library().SIMECU_Clear(self._h())


def _close_all() -> None:
    # The ECU's thread must not call into an interpreter that is going away.
    for ecu in list(_live):
        try:
            ecu.close()
        except Exception:  # pragma: no cover
            log.exception("closing a simulated ECU at exit failed")


def _forget_the_parents_ecus() -> None:
    global _lib_lock
    _lib_lock = threading.Lock()
    for ecu in list(_live):
        ecu._inherited_by_fork()
    _live.clear()


native.at_exit(_close_all)
os.register_at_fork(after_in_child=_forget_the_parents_ecus)
