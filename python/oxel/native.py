# SPDX-License-Identifier: MIT
"""Layer 1: liboxel as it is, through ctypes.

The records and constants of oxel.h, the ten OXEL_ functions and
:class:`Instance`, which owns one handle::

    >>> import oxel.native as native
    >>> sent = []
    >>> with native.Instance(transmit=lambda frames: sent.extend(frames)) as inst:
    ...     inst.set_session(request_timeout_ms=10)
    ...     inst.set_transport()
    ...     try:
    ...         inst.request(0x7E0, 0x7E8, 0x22, b"\\xF1\\x90")
    ...     except native.RequestTimeoutError as exc:
    ...         print(exc.word)
    timeout
    >>> sent[0].data.hex()
    '0322f190cccccccc'

The library calls the transmit function from its own threads, possibly
several at once; an exception in it (or a non-zero return) is a failed send.
"""

import atexit
import contextlib
import ctypes
import logging
import os
import queue
import signal
import sys
import threading
import time
import weakref
from collections import namedtuple
from ctypes import c_uint8, c_uint16, c_uint32, c_void_p
from typing import (Any, Callable, Iterator, List, Optional, Sequence, Set, Tuple, TypeVar,
                    Union)

from . import _loader
from .errors import (STATUS_WORDS, STOP_CANCEL, STOP_DEADLINE, STOP_INTERRUPT,  # noqa: F401
                     CancelledError, ClosedError, LibraryError, OxelError, RequestTimeoutError,
                     SendError, StatusError, status_error)

log = logging.getLogger("oxel")

# Status codes (_OXEL_RESPONSE.status).
STATUS_OK = 0
STATUS_TIMEOUT = 1
STATUS_SEND_FAIL = 2
STATUS_CANCEL = 3
STATUS_SUPPRESS_RESPONSE = 4
STATUS_OTHER_ERROR = 100

# Option bits of SessionParam.options.
OPTION_ANY_NRC = 0x01
OPTION_WAIT_SUPPRESSED = 0x02
OPTION_EVENT_WAIT = 0x04
OPTION_ISO_STRICT = 0x08

INVALID_HANDLE = 0xFFFFFFFF
MAX_INSTANCES = 100

# Parameter types of OXEL_SetParam.
PARAM_SESSION = 0
PARAM_TRANSPORT = 1
PARAM_ADDRESS = 2
PARAM_ADDRESSING = 3

# Modes of AddressingParam (extended and mixed addressing).
ADDRESSING_NORMAL = 0
ADDRESSING_EXTENDED = 1
ADDRESSING_MIXED = 2
#: The addressing modes by the names the Python package takes.
ADDRESSING_MODES = {"normal": ADDRESSING_NORMAL, "extended": ADDRESSING_EXTENDED,
                    "mixed": ADDRESSING_MIXED}

#: The highest CAN identifier (29 bits).
MAX_CAN_ID = 0x1FFFFFFF
#: The frame lengths the transport parameters take.
FRAME_LENGTHS = (8, 12, 16, 20, 24, 32, 48, 64)


class _Record(ctypes.LittleEndianStructure):
    _pack_ = 1


class Frame(_Record):
    """_OXEL_FRAME: one CAN or CAN FD frame, 75 bytes."""
    _fields_ = [("id", c_uint32), ("type", c_uint8), ("reserved1", c_uint8), ("len", c_uint8),
                ("data", c_uint8 * 64), ("reserved2", c_uint8 * 4)]


class Request(_Record):
    """_OXEL_REQUEST: one diagnostic request, 24 bytes."""
    _fields_ = [("src", c_uint32), ("dst", c_uint32), ("sups", c_uint8), ("sid", c_uint8),
                ("reserved", c_uint8 * 2), ("data", c_void_p), ("data_len", c_uint32)]


class _Negative(_Record):
    _fields_ = [("neg_sid", c_uint8), ("nrc", c_uint8)]


class _ResponseUnion(ctypes.Union):
    _pack_ = 1
    _anonymous_ = ("_negative",)
    _fields_ = [("data", c_void_p), ("_negative", _Negative)]


class Response(_Record):
    """_OXEL_RESPONSE: the outcome of one request, 19 bytes (data shares its
    bytes with neg_sid and nrc)."""
    _anonymous_ = ("_u",)
    _fields_ = [("status", c_uint8), ("positive", c_uint8), ("response_sid", c_uint8),
                ("_u", _ResponseUnion), ("data_len", c_uint32), ("reserved", c_uint8 * 4)]


class TesterPresentParam(_Record):
    """_OXEL_TESTER_PRESENT_PARAM: keep-alive settings, 11 bytes."""
    _fields_ = [("src", c_uint32), ("period_ms", c_uint16), ("sups", c_uint8),
                ("reserved", c_uint8 * 4)]


class SessionParam(_Record):
    """_OXEL_SESSION_PARAM (parameter type 0): P2, P2* and options, 12 bytes."""
    _fields_ = [("request_timeout", c_uint16), ("pending_timeout", c_uint16),
                ("options", c_uint8), ("reserved", c_uint8 * 7)]


class TransParam(_Record):
    """_OXEL_TRANS_PARAM (parameter type 1): ISO 15765-2 settings, 16 bytes."""
    _fields_ = [("version", c_uint8), ("max_frame_len", c_uint8), ("st_min", c_uint8),
                ("block_size", c_uint8), ("fill_byte", c_uint8), ("frame_type", c_uint8),
                ("fixed_st_min", c_uint8), ("tx_st_min", c_uint8), ("fc_timeout", c_uint16),
                ("padding", c_uint8), ("reserved", c_uint8 * 5)]


class AddressParam(_Record):
    """_OXEL_ADDRESS_PARAM (parameter type 2): CAN identifiers, 12 bytes."""
    _fields_ = [("src", c_uint32), ("dst", c_uint32), ("frame_type", c_uint8),
                ("max_frame_len", c_uint8), ("reserved", c_uint8 * 2)]


class AddressingParam(_Record):
    """_OXEL_ADDRESSING_PARAM (parameter type 3): extended or mixed
    addressing, 8 bytes."""
    _fields_ = [("mode", c_uint8), ("target_address", c_uint8), ("source_address", c_uint8),
                ("address_extension", c_uint8), ("tester_present_address", c_uint8),
                ("reserved", c_uint8 * 3)]


#: Record sizes as oxel.h asserts them.
RECORD_SIZES = {Frame: 75, Request: 24, Response: 19, TesterPresentParam: 11, SessionParam: 12,
                TransParam: 16, AddressParam: 12, AddressingParam: 8}
#: The header's record names.
HEADER_NAMES = {Frame: "_OXEL_FRAME", Request: "_OXEL_REQUEST", Response: "_OXEL_RESPONSE",
                TesterPresentParam: "_OXEL_TESTER_PRESENT_PARAM",
                SessionParam: "_OXEL_SESSION_PARAM", TransParam: "_OXEL_TRANS_PARAM",
                AddressParam: "_OXEL_ADDRESS_PARAM", AddressingParam: "_OXEL_ADDRESSING_PARAM"}


def field_offset(record, name):
    """Offset of a field, anonymous members (Response.nrc) included."""
    for field in record._fields_:
        fname, ftype = field[0], field[1]
        base = getattr(record, fname).offset
        if fname == name:
            return base
        if fname in getattr(record, "_anonymous_", ()):
            try:
                return base + field_offset(ftype, name)
            except KeyError:
                pass
    raise KeyError(name)


def _check_layout():
    for record, size in RECORD_SIZES.items():
        if ctypes.sizeof(record) != size:
            raise ImportError("%s is %d bytes here, oxel.h says %d" % (
                HEADER_NAMES[record], ctypes.sizeof(record), size))


_check_layout()

TRANSMIT_HANDLER = ctypes.CFUNCTYPE(c_uint32, c_void_p, ctypes.POINTER(Frame), c_uint32)

_Self = TypeVar("_Self", bound="Instance")

#: One frame handed to the transmit function: id, type byte, data bytes.
FrameData = namedtuple("FrameData", "id type data")
#: transmit(frames): None or 0 when sent, another int (or an exception) when not.
Transmit = Callable[[List[FrameData]], Optional[int]]

_SIGNATURES = {
    "OXEL_Init": (c_uint32, [c_uint32]),
    "OXEL_Release": (None, [c_uint32]),
    "OXEL_Request": (None, [c_uint32, ctypes.POINTER(Request), ctypes.POINTER(Response)]),
    "OXEL_Stop": (None, [c_uint32]),
    "OXEL_SetTransmitHandler": (None, [c_uint32, c_void_p, TRANSMIT_HANDLER]),
    "OXEL_OnReceive": (None, [c_uint32, ctypes.POINTER(Frame)]),
    "OXEL_SetParam": (None, [c_uint32, c_uint8, c_void_p]),
    "OXEL_SetTesterPresent": (None, [c_uint32, c_uint8, ctypes.POINTER(TesterPresentParam)]),
    "OXEL_StartAloneFlowControl": (c_uint32, [c_uint32, c_uint32, c_uint32]),
    "OXEL_StopAloneFlowControl": (None, [c_uint32]),
}

_lib = None
_lib_path = None
_lib_lock = threading.Lock()


def library():
    """The loaded liboxel (ctypes.CDLL), loaded on first use: from
    $OXEL_LIBRARY, beside the package, or liboxel.so.20231025 through the
    system loader."""
    global _lib, _lib_path
    with _lib_lock:
        if _lib is None:
            lib, path = _loader.load("OXEL_LIBRARY", "liboxel.so.20231025",
                                     "liboxel.so.20231025", _SIGNATURES)
            _first_init_quietly(lib)
            _lib, _lib_path = lib, path
        return _lib


def _first_init_quietly(lib):
    """Makes the process's first OXEL_Init (and releases it) with standard
    output pointed at /dev/null: that call prints "[ERR] The log file open
    failed!" on standard output when /oxel.log does not exist, and the
    host's standard output is not the library's to write on. Output of other
    threads in these few milliseconds is lost with it."""
    libc = ctypes.CDLL(None)
    try:
        sys.stdout.flush()
    except (AttributeError, OSError, ValueError):  # no stdout, or a closed one
        pass
    libc.fflush(None)
    # /dev/null is opened before descriptor 1 is copied, so that a failing
    # open leaves no copy behind.
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        saved = os.dup(1)
    except OSError:  # no descriptor 1 at all: nothing to keep clean
        saved = None
    try:
        if saved is not None:
            os.dup2(null, 1)
        with _init_release_lock:
            handle = lib.OXEL_Init(0)
            libc.fflush(None)  # the line, while it may still sit in C's buffer
            if handle != INVALID_HANDLE:
                lib.OXEL_Release(handle)
    finally:
        if saved is not None:
            os.dup2(saved, 1)
            os.close(saved)
        os.close(null)


def library_path():
    """The path the library was loaded from."""
    library()
    return _lib_path


def check_id(value, name="CAN identifier"):
    """Returns value when it is an int from 0 to 0x1FFFFFFF; TypeError or
    ValueError otherwise."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if not 0 <= value <= MAX_CAN_ID:
        raise ValueError("%s 0x%X is out of range (0 to 0x1FFFFFFF)" % (name, value))
    return value


def check_uint(value, bits, name):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if not 0 <= value < (1 << bits):
        raise ValueError("%s %d is out of range (0 to %d)" % (name, value, (1 << bits) - 1))
    return value


#: bytes, bytearray, memoryview or a sequence of ints 0..255 (never an int).
BytesLike = Union[bytes, bytearray, memoryview, Sequence[int]]


def as_bytes(value: BytesLike, name: str = "data") -> bytes:
    """bytes of a bytes-like value or a sequence of ints 0..255. An int is
    refused: bytes(4) would be four zero bytes, never what was meant."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, str):
        raise TypeError("%s must be bytes, not str (encode it first)" % name)
    if isinstance(value, int):
        raise TypeError("%s must be bytes or a sequence of ints 0..255, not the int %d (for one"
                        " byte write [%d])" % (name, value, value))
    try:
        return bytes(value)
    except (TypeError, ValueError) as exc:
        raise TypeError("%s must be bytes or a sequence of ints 0..255: %s" % (name, exc)) from None


class RawResponse(namedtuple("RawResponse", "status positive response_sid data neg_sid nrc")):
    """The response record of one request, copied: ``data`` is bytes (the
    bytes after response_sid, b"" unless positive)."""

    @property
    def word(self):
        return STATUS_WORDS.get(self.status, "")

    @property
    def suppressed(self):
        return self.status == STATUS_SUPPRESS_RESPONSE


def outcome_after_stop(status: int, stopped_by: Optional[str]) -> int:
    """The status to report for a request that ended with *status* after
    this side stopped it for *stopped_by* (STOP_CANCEL, STOP_INTERRUPT,
    STOP_DEADLINE; None: it was not stopped). The library ends a stopped
    request that waits for its answer with "cancel", and one whose frames
    are still going out (waiting for flow control, between consecutive
    frames) with "send fail": either way the stop ended it, not the bus or
    the ECU, so the deadline reports "timeout" and the others "cancel". A
    request that had its own outcome before the stop took keeps it."""
    if stopped_by is None or status not in (STATUS_CANCEL, STATUS_SEND_FAIL):
        return status
    return STATUS_TIMEOUT if stopped_by == STOP_DEADLINE else STATUS_CANCEL


#: The message of a request ended by this side's stop, by its reason.
STOPPED_MESSAGES = {
    STOP_CANCEL: "the request was cancelled",
    STOP_INTERRUPT: "the request was interrupted (Ctrl-C)",
    STOP_DEADLINE: "the request's time limit passed",
}


# -- waiting for the library where Ctrl-C and time limits reach ---------------
#
# A thread blocked in a C call runs no Python code, so a SIGINT would only be
# seen once the ECU answered (or never, while it keeps answering 7F xx 78).
# The main thread therefore hands its blocking calls to one worker thread and
# waits on an event, which a signal interrupts; the call is then ended with
# OXEL_Stop. Requests on other threads are ended by the SIGINT handler below.

_running: "Set[Instance]" = set()  # instances in a request; guarded by _running_lock
_running_lock = threading.Lock()


def _stop_until_returned(requests, limit_s=5.0):
    """OXEL_Stop on each (instance, request number) until that request has
    returned (a stop that lands before the library has started the exchange
    is lost); the instance's next request is left alone."""
    deadline = time.monotonic() + limit_s
    for inst, number in requests:
        while inst._request_running(number) and time.monotonic() < deadline:
            inst._stop_request(number, STOP_INTERRUPT)
            time.sleep(0.002)


def interrupt_requests() -> int:
    """Ends every request running in the library (each raises
    CancelledError in its thread) without waiting; returns how many there
    were. oxel's SIGINT handler calls it; a handler of your own may too."""
    with _running_lock:
        requests = [(inst, inst._request_number) for inst in _running]
    if requests:
        threading.Thread(target=_stop_until_returned, args=(requests,), daemon=True,
                         name="oxel-interrupt").start()
    return len(requests)


def _on_sigint(signum, frame):
    interrupt_requests()
    signal.default_int_handler(signum, frame)


def _chain_sigint():
    """Puts _on_sigint in place of Python's own SIGINT handler (a handler the
    program installed is left alone). Only the main thread may do it."""
    if threading.current_thread() is not threading.main_thread():
        return
    try:
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, _on_sigint)
    except (ValueError, OSError):  # pragma: no cover - an embedded interpreter
        pass


#: stop(why): ends the blocking call, noting why (STOP_INTERRUPT, STOP_DEADLINE).
Stop = Callable[[str], None]
_R = TypeVar("_R")


class _MainThreadWorker:
    """Runs the main thread's blocking library calls on a thread of its own
    while the main thread waits where a signal interrupts it. A call that
    does not return within give_up_s of its stop is left to its thread,
    which ends once it returns; the next call gets a thread of its own."""

    give_up_s = 10.0

    def __init__(self) -> None:
        self._lock = threading.Lock()
        # The serving thread's queue; None until the first call and after
        # a call was given up. Guarded by _lock.
        self._jobs: "Optional[queue.SimpleQueue[Any]]" = None

    @staticmethod
    def _serve(jobs: "queue.SimpleQueue[Any]") -> None:
        while True:
            job = jobs.get()
            if job is None:  # given up on: a new thread serves the next calls
                return
            call, done, box = job
            try:
                box.append(call())
            except BaseException as exc:  # noqa: B902 - handed to the waiting thread
                box.append(exc)
            done.set()

    def _queue(self) -> "queue.SimpleQueue[Any]":
        with self._lock:
            if self._jobs is None:
                self._jobs = queue.SimpleQueue()
                threading.Thread(target=self._serve, args=(self._jobs,), daemon=True,
                                 name="oxel-main-requests").start()
            return self._jobs

    def _give_up(self, jobs: "queue.SimpleQueue[Any]") -> None:
        with self._lock:
            if self._jobs is jobs:
                self._jobs = None
        jobs.put(None)

    def run(self, call: Callable[[], _R], stop: Stop, deadline: Optional[float]) -> _R:
        """call()'s result, stopped with stop(STOP_DEADLINE) once *deadline*
        (time.monotonic()) has passed. An exception in the wait
        (KeyboardInterrupt) stops the call with stop(STOP_INTERRUPT) and
        propagates once the call has returned. LibraryError when a stopped
        call does not return within give_up_s."""
        jobs = self._queue()
        done, box = threading.Event(), []  # type: Tuple[threading.Event, List[Any]]
        jobs.put((call, done, box))
        expired = False
        try:
            if deadline is None:
                done.wait()
            else:
                expired = not done.wait(max(0.0, deadline - time.monotonic()))
        except BaseException:
            self._stopped(jobs, done, lambda: stop(STOP_INTERRUPT), raising=False)
            raise
        if expired:
            self._stopped(jobs, done, lambda: stop(STOP_DEADLINE))
        outcome = box[0]
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome  # type: ignore[no-any-return]

    def _stopped(self, jobs: "queue.SimpleQueue[Any]", done: threading.Event,
                 stop: Callable[[], None], raising: bool = True) -> None:
        if _finish_stopped(done, stop, self.give_up_s):
            return
        self._give_up(jobs)
        if raising:
            raise LibraryError(STATUS_OTHER_ERROR, "the library did not end a stopped request"
                               " within %g s; it is left running on a thread of its own"
                               % self.give_up_s)


def _finish_stopped(done: threading.Event, stop: Callable[[], None], limit_s: float) -> bool:
    """stop() until *done* is set (a stop that lands before the library has
    started the request is lost): True once it is, False (logged) when it is
    not within limit_s."""
    deadline = time.monotonic() + limit_s
    while not done.wait(0.002):
        stop()
        if time.monotonic() > deadline:
            log.error("the library did not end a stopped request within %g s", limit_s)
            return False
    return True


def _run_with_deadline(call: Callable[[], _R], stop: Stop, deadline: float) -> _R:
    """call() on this thread, stopped once *deadline* has passed."""
    done = threading.Event()

    def watch() -> None:
        if not done.wait(max(0.0, deadline - time.monotonic())):
            _finish_stopped(done, lambda: stop(STOP_DEADLINE), _main_worker.give_up_s)

    watcher = threading.Thread(target=watch, daemon=True, name="oxel-time-limit")
    watcher.start()
    try:
        return call()
    finally:
        done.set()
        watcher.join()


_main_worker = _MainThreadWorker()


def run_blocking(call: Callable[[], _R], stop: Stop, deadline: Optional[float] = None) -> _R:
    """Runs the blocking *call* so that Ctrl-C (in the main thread) and
    *deadline* (a time.monotonic() value) end it through stop(why)."""
    if threading.current_thread() is threading.main_thread():
        return _main_worker.run(call, stop, deadline)
    if deadline is None:
        return call()
    return _run_with_deadline(call, stop, deadline)


_live: "weakref.WeakSet[Instance]" = weakref.WeakSet()  # open instances, closed at exit
_init_release_lock = threading.Lock()  # OXEL_Init and OXEL_Release never overlap
_in_callback = threading.local()  # .handles: instances whose callback this thread runs


def _callback_handles():
    handles = getattr(_in_callback, "handles", None)
    if handles is None:
        handles = _in_callback.handles = set()
    return handles


class Instance:
    """One library instance (a handle of OXEL_Init), closed by close() or
    by leaving a with block.

    *transmit* is called with a list of FrameData for every protocol step,
    from library threads; None or 0 means sent, any other int is a failure
    passed to the library, an exception is a failure (logged on the "oxel"
    logger). Every method raises ClosedError after close()."""

    def __init__(self, transmit: "Optional[Transmit]" = None, type: int = 0) -> None:
        check_uint(type, 32, "instance type")
        lib = library()
        self._cond = threading.Condition()
        self._calls = 0  # calls into the library running now; guarded by _cond
        self._closed = False  # guarded by _cond
        self._request_lock = threading.Lock()  # one OXEL_Request and its copy at a time
        self._handle = None
        self._transmit = None
        self._in_request = False  # a request is in the library; guarded by _running_lock
        self._request_number = 0  # counts the requests; guarded by _running_lock
        # Why this side stopped the running request (STOP_*), None when it
        # did not; guarded by _running_lock.
        self._stop_cause: Optional[str] = None
        # What made the transmit function fail during the running request:
        # set by the library's threads while it runs, read once it returned.
        self._transmit_error: Optional[BaseException] = None
        self._inherited = False  # made by the process that forked this one
        # Alive as long as the instance; it reaches the instance through a
        # weak reference, so that a dropped instance is freed (and closed).
        self._callback = TRANSMIT_HANDLER(_trampoline(weakref.ref(self)))
        _chain_sigint()
        with _init_release_lock:
            handle = lib.OXEL_Init(type)
        if handle == INVALID_HANDLE:
            raise OxelError("OXEL_Init: all %d instances are in use" % MAX_INSTANCES)
        self._handle = handle
        _live.add(self)
        if transmit is not None:
            self.set_transmit_handler(transmit)

    # -- life cycle ---------------------------------------------------------

    @property
    def handle(self):
        """The library's handle (0 to 99)."""
        return self._handle

    @property
    def closed(self):
        return self._closed

    @property
    def inherited(self):
        """Made by the process that forked this one (and closed here)."""
        return self._inherited

    def __enter__(self: "_Self") -> "_Self":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self):
        return "<oxel.native.Instance handle=%s%s>" % (self._handle,
                                                        " closed" if self._closed else "")

    def close(self):
        """Ends a running request, stops the keep-alive and releases the
        handle once every call on it has returned. Idempotent; must not be
        called from the transmit function."""
        if self._handle is None:
            return
        if self._handle in _callback_handles():
            raise RuntimeError("close() from the transmit function would wait for itself")
        lib = library()
        with self._cond:
            if self._closed:
                return
            self._closed = True
            # A stop that lands before the request has started is lost, so
            # repeat it until every call has left.
            while self._calls:
                self._note_stop(STOP_CANCEL)
                lib.OXEL_Stop(self._handle)
                self._cond.wait(0.002)
        with _init_release_lock:
            lib.OXEL_Release(self._handle)
        _live.discard(self)

    def __del__(self):
        if getattr(self, "_handle", None) is None:
            return
        if getattr(_in_callback, "depth", 0):
            # Dropped in a library thread, which OXEL_Release would join:
            # release it from a thread of its own.
            threading.Thread(target=self.close, daemon=True, name="oxel-release").start()
            return
        try:
            self.close()
        except Exception:  # pragma: no cover - called from the garbage collector
            # Cannot release safely here: keep the callback alive forever
            # rather than let the library call freed memory.
            _leaked.append(self._callback)

    def _inherited_by_fork(self):
        """In a forked child: closed, with no call into the library."""
        self._inherited = True
        self._closed = True
        self._handle = None
        self._cond = threading.Condition()
        self._request_lock = threading.Lock()

    def _enter(self, waits_for_callback=True):
        if self._inherited:
            raise ClosedError("the instance was made before this process was forked; it belongs"
                              " to the parent: make a new one in this process")
        if waits_for_callback and self._handle in _callback_handles():
            raise RuntimeError("this call waits for the transmit function that makes it")
        with self._cond:
            if self._closed:
                raise ClosedError("the instance is closed")
            self._calls += 1

    def _leave(self):
        with self._cond:
            self._calls -= 1
            if self._calls == 0:
                self._cond.notify_all()

    def _call(self, name, *args, waits_for_callback=True):
        """library().<name>(handle, *args) on an open instance."""
        self._enter(waits_for_callback)
        try:
            return getattr(library(), name)(self._handle, *args)
        finally:
            self._leave()

    # -- the transmit callback ----------------------------------------------

    def _on_transmit(self, frames, count):
        handles = _callback_handles()
        handles.add(self._handle)
        try:
            transmit = self._transmit
            if transmit is None:
                return 1
            raw = ctypes.string_at(frames, 75 * count)
            batch = [FrameData(int.from_bytes(raw[i:i + 4], "little"), raw[i + 4],
                               raw[i + 7:i + 7 + min(raw[i + 6], 64)])
                     for i in range(0, 75 * count, 75)]
            result = transmit(batch)
            if result is None:
                return 0
            if isinstance(result, bool) or not isinstance(result, int):
                log.error("transmit function returned %r, not None or an int: a failed send",
                          result)
                self._transmit_error = TypeError("the transmit function returned %r" % (result,))
                return 1
            code = result & 0xFFFFFFFF or (1 if result else 0)
            if code:
                self._transmit_error = OxelError("the transmit function returned %d" % result)
            return code
        except BaseException as exc:  # noqa: B902 - nothing may unwind into the library
            log.exception("transmit function raised: a failed send")
            self._transmit_error = exc
            return 1
        finally:
            handles.discard(self._handle)

    def set_transmit_handler(self, transmit):
        """Installs the transmit function (None: every send fails)."""
        if transmit is not None and not callable(transmit):
            raise TypeError("transmit must be callable")
        self._transmit = transmit
        self._call("OXEL_SetTransmitHandler", None, self._callback)

    # -- parameters -----------------------------------------------------------

    def _set_param(self, ptype, record):
        self._call("OXEL_SetParam", ptype, ctypes.byref(record))

    def set_session(self, request_timeout_ms=1000, pending_timeout_ms=5000, options=0):
        """Parameter type 0: P2 and P2* in milliseconds and OPTION_* bits."""
        record = SessionParam(request_timeout=check_uint(request_timeout_ms, 16, "request_timeout_ms"),
                              pending_timeout=check_uint(pending_timeout_ms, 16, "pending_timeout_ms"),
                              options=check_uint(options, 8, "options"))
        self._set_param(PARAM_SESSION, record)

    def set_transport(self, version=0, max_frame_len=8, st_min=0, block_size=0, fill_byte=0xCC,
                      frame_type=0, fixed_st_min=False, tx_st_min=0, fc_timeout_ms=1000,
                      padding=1):
        """Parameter type 1: the ISO 15765-2 settings (see TransParam)."""
        if max_frame_len not in FRAME_LENGTHS:
            raise ValueError("max_frame_len must be one of %s" % (FRAME_LENGTHS,))
        if version not in (0, 1):
            raise ValueError("version must be 0 (ISO 15765-2:2004) or 1 (2016)")
        if version == 0 and max_frame_len != 8:
            raise ValueError("max_frame_len above 8 needs version 1 (CAN FD)")
        record = TransParam(version=version, max_frame_len=max_frame_len,
                            st_min=check_uint(st_min, 8, "st_min"),
                            block_size=check_uint(block_size, 8, "block_size"),
                            fill_byte=check_uint(fill_byte, 8, "fill_byte"),
                            frame_type=check_uint(frame_type, 8, "frame_type"),
                            fixed_st_min=1 if fixed_st_min else 0,
                            tx_st_min=check_uint(tx_st_min, 8, "tx_st_min"),
                            fc_timeout=check_uint(fc_timeout_ms, 16, "fc_timeout_ms"),
                            padding=check_uint(padding, 8, "padding"))
        self._set_param(PARAM_TRANSPORT, record)

    def set_address(self, src, dst):
        """Parameter type 2; returns the (frame_type, max_frame_len) the
        library writes back."""
        record = AddressParam(src=check_id(src, "src"), dst=check_id(dst, "dst"))
        self._set_param(PARAM_ADDRESS, record)
        return record.frame_type, record.max_frame_len

    def set_addressing(self, mode=ADDRESSING_NORMAL, target_address=0, source_address=0,
                       address_extension=0, tester_present_address=0):
        """Parameter type 3: extended (mode 1) or mixed (mode 2) addressing,
        or normal addressing again (mode 0). Extended: byte 0 of the frames
        sent is *target_address* (the keep-alive's *tester_present_address*),
        frames are taken only behind *source_address*; mixed: byte 0 is
        *address_extension* both ways (the keep-alive's
        *tester_present_address*)."""
        if mode not in ADDRESSING_MODES.values():
            raise ValueError("mode must be 0 (normal), 1 (extended) or 2 (mixed), not %r" % (mode,))
        record = AddressingParam(
            mode=mode, target_address=check_uint(target_address, 8, "target_address"),
            source_address=check_uint(source_address, 8, "source_address"),
            address_extension=check_uint(address_extension, 8, "address_extension"),
            tester_present_address=check_uint(tester_present_address, 8,
                                              "tester_present_address"))
        self._set_param(PARAM_ADDRESSING, record)

    # -- requests -------------------------------------------------------------

    def request(self, src, dst, sid, data=b"", sups=False, deadline=None):
        """One request; blocks until its outcome. Returns a RawResponse for
        a response (positive or negative) or a suppressed one; raises
        RequestTimeoutError, SendError, CancelledError or LibraryError for
        the other statuses (the exception's ``stopped_by`` says when this
        side ended the request; a SendError of a failed transmit function
        has its exception as ``__cause__``). *deadline* (a time.monotonic()
        value) ends the request with RequestTimeoutError when it passes.
        Ctrl-C ends it at once in the main thread (KeyboardInterrupt) and,
        through oxel's SIGINT handler, in other threads (CancelledError)."""
        check_id(src, "src")
        check_id(dst, "dst")
        check_uint(sid, 8, "sid")
        payload = as_bytes(data)
        if len(payload) > 0xFFFFFFFF - 1:
            raise ValueError("request too long")
        buf = ctypes.create_string_buffer(payload, len(payload)) if payload else None
        req = Request(src=src, dst=dst, sups=1 if sups else 0, sid=sid,
                      data=ctypes.cast(buf, c_void_p) if buf is not None else None,
                      data_len=len(payload))
        rsp = Response()
        self._enter()
        try:
            # The response data live in the instance until its next request:
            # copy them before another thread may start one.
            with self._request_lock:
                with _running_lock:
                    self._request_number += 1
                    number = self._request_number
                data_out, stopped_by, transmit_error = run_blocking(
                    lambda: self._exchange(req, rsp), lambda why: self._stop_request(number, why),
                    deadline)
        finally:
            self._leave()
        status = outcome_after_stop(rsp.status, stopped_by)
        if status not in (STATUS_OK, STATUS_SUPPRESS_RESPONSE):
            if status == rsp.status and status != STATUS_CANCEL:
                stopped_by = None  # the request's own outcome, which the stop did not change
            raise status_error(status, STOPPED_MESSAGES.get(stopped_by), stopped_by) from (
                transmit_error if status == STATUS_SEND_FAIL else None)
        negative = rsp.status == STATUS_OK and not rsp.positive
        return RawResponse(rsp.status, bool(rsp.positive), rsp.response_sid, data_out,
                           rsp.neg_sid if negative else 0, rsp.nrc if negative else 0)

    def _exchange(self, req, rsp):
        """OXEL_Request of the numbered request; (the response's data, why
        this side stopped it, what failed the transmit function)."""
        with _running_lock:
            self._in_request = True
            self._stop_cause = None
            self._transmit_error = None
            _running.add(self)
        try:
            library().OXEL_Request(self._handle, ctypes.byref(req), ctypes.byref(rsp))
        finally:
            with _running_lock:
                self._in_request = False
                _running.discard(self)
                stopped_by = self._stop_cause
        data = b""
        if rsp.status == STATUS_OK and rsp.positive and rsp.data and rsp.data_len:
            data = ctypes.string_at(rsp.data, rsp.data_len)
        return data, stopped_by, self._transmit_error

    def _request_running(self, number):
        with _running_lock:
            return self._in_request and self._request_number == number

    def _note_stop(self, why):
        """Notes why the running request is stopped (the first reason
        stays); nothing when no request runs."""
        with _running_lock:
            if self._in_request and self._stop_cause is None:
                self._stop_cause = why

    def _stop_request(self, number, why):
        """OXEL_Stop of request *number* while it is in the library, noting
        why; nothing once it has returned. Made under _running_lock, so the
        instance's next request cannot have begun; a request in the library
        holds a call, so the handle is not released under it either."""
        with _running_lock:
            if not (self._in_request and self._request_number == number):
                return
            if self._stop_cause is None:
                self._stop_cause = why
            library().OXEL_Stop(self._handle)

    def stop(self):
        """OXEL_Stop: ends a request running on another thread (it raises
        CancelledError there). Never waits."""
        self._note_stop(STOP_CANCEL)
        self._call("OXEL_Stop", waits_for_callback=False)

    def on_receive(self, can_id, data, type=0):
        """OXEL_OnReceive: one received frame (id, up to 64 data bytes, type
        byte)."""
        payload = data if isinstance(data, (bytes, bytearray)) else as_bytes(data)
        if len(payload) > 64:
            raise ValueError("a CAN frame carries at most 64 bytes, not %d" % len(payload))
        frame = Frame(id=check_id(can_id), type=check_uint(type, 8, "type"), len=len(payload))
        ctypes.memmove(frame.data, bytes(payload), len(payload))
        self._call("OXEL_OnReceive", ctypes.byref(frame), waits_for_callback=False)

    def set_tester_present(self, enable, src=0, period_ms=2000, sups=True):
        """Starts (or restarts) or stops the library's keep-alive 3E 80 (sups)
        or 3E 00 on src, one every period_ms."""
        param = TesterPresentParam(src=check_id(src, "src"),
                                   period_ms=check_uint(period_ms, 16, "period_ms"),
                                   sups=1 if sups else 0)
        self._call("OXEL_SetTesterPresent", 1 if enable else 0, ctypes.byref(param))

    def start_alone_flow_control(self, src, dst):
        """Answers the peer's first frames on dst with flow control on src
        while no request runs."""
        check_id(src, "src")
        check_id(dst, "dst")
        status = self._call("OXEL_StartAloneFlowControl", src, dst, waits_for_callback=False)
        if status != STATUS_OK:
            raise status_error(status, "alone flow control could not start")

    def stop_alone_flow_control(self):
        self._call("OXEL_StopAloneFlowControl", waits_for_callback=False)


_leaked: List[Any] = []


def _trampoline(ref):
    """The C callback of an instance, holding it only through *ref*."""
    def on_transmit(ctx, frames, count):
        _in_callback.depth = getattr(_in_callback, "depth", 0) + 1
        try:
            inst = ref()
            if inst is None:
                return 1
            result = inst._on_transmit(frames, count)
            del inst  # a last reference dropped here is seen by __del__
            return result
        finally:
            _in_callback.depth -= 1
    return on_transmit


# -- what the package holds, at interpreter exit and after fork() -------------
#
# Library threads must not call into an interpreter that is going away: at
# exit the package releases every tester, group, simulated ECU and instance
# itself, with Ctrl-C held off, so that a Ctrl-C then neither stops a release
# half-way (leaving the library's threads running) nor prints a traceback
# from it. A forked child has none of the parent's threads (the library's,
# the main-thread worker, python-can's readers): it forgets what the parent
# held, and makes its own.

_releases: "List[weakref.finalize]" = []  # guarded by _releases_lock
_releases_lock = threading.Lock()
_exit_steps: "List[Callable[[], None]]" = []  # further releases at exit, in order


def release_at_exit(owner: object, release: Callable[..., None],
                    *args: Any) -> "weakref.finalize":
    """weakref.finalize(owner, release, *args): *release* runs when *owner*
    is dropped, when the finalizer is called, or at interpreter exit (by
    this module, with Ctrl-C held off); a forked child never runs it."""
    finalizer = weakref.finalize(owner, release, *args)
    finalizer.atexit = False
    with _releases_lock:
        _releases[:] = [f for f in _releases if f.alive]
        _releases.append(finalizer)
    return finalizer


def at_exit(step: Callable[[], None]) -> None:
    """Runs *step* at interpreter exit after the releases of release_at_exit
    and before the instances close, with Ctrl-C held off."""
    _exit_steps.append(step)


@contextlib.contextmanager
def _ctrl_c_held_off() -> Iterator[None]:
    """A Ctrl-C in the main thread is noted (the release goes on) and a
    second ends the process at once."""
    presses = []

    def held(signum: int, frame: object) -> None:
        presses.append(signum)
        if len(presses) > 1:
            os._exit(128 + signal.SIGINT)
        log.warning("Ctrl-C during exit: oxel releases the library first (Ctrl-C again ends the"
                    " process at once)")

    previous = None
    if threading.current_thread() is threading.main_thread():
        try:
            previous = signal.signal(signal.SIGINT, held)
        except (ValueError, OSError):  # pragma: no cover - an embedded interpreter
            pass
    try:
        yield
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)


@atexit.register
def _release_all() -> None:
    with _ctrl_c_held_off():
        with _releases_lock:
            pending = list(_releases)
            _releases.clear()
        for step in [f for f in pending] + list(_exit_steps) + [
                inst.close for inst in list(_live)]:
            try:
                step()
            except Exception:  # pragma: no cover - nothing may stop the others
                log.exception("releasing at exit failed")


def _forget_the_parent() -> None:
    """In a forked child: the parent's instances are closed here without a
    call into the library (their threads are the parent's), its releases
    never run, and the locks and the main-thread worker are new (another
    thread of the parent may have held them at the fork)."""
    global _running_lock, _init_release_lock, _releases_lock, _lib_lock, _main_worker
    _running_lock = threading.Lock()
    _init_release_lock = threading.Lock()
    _releases_lock = threading.Lock()
    _lib_lock = threading.Lock()
    _main_worker = _MainThreadWorker()
    _running.clear()
    for finalizer in _releases:
        finalizer.detach()
    _releases.clear()
    for inst in list(_live):
        inst._inherited_by_fork()
    _live.clear()


os.register_at_fork(after_in_child=_forget_the_parent)
