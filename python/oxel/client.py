# SPDX-License-Identifier: MIT
"""Layer 3: UDS services on top of a tester's request(), in the style users
of udsoncan know. Every method here is available on :class:`oxel.Tester`.

A negative response raises NegativeResponseError (with ``nrc`` and
``nrc_name``), a timeout RequestTimeoutError, a cancel CancelledError, a
positive response that does not fit the request InvalidResponseError.
"""

import logging
import struct
import time
from typing import (TYPE_CHECKING, Any, Callable, Dict, Literal, NamedTuple, Optional, Sequence,
                    Tuple, Union, overload)

from .dtc import Dtc, DtcCount, DtcList, DtcStatus, Snapshot
from .errors import InvalidResponseError, nrc_name
from .native import BytesLike, as_bytes, check_uint

if TYPE_CHECKING:  # pragma: no cover - the tester imports this module
    import contextlib

    from .tester import KeepAlive

log = logging.getLogger("oxel")

#: progress(done_bytes, total_bytes)
Progress = Callable[[int, int], Any]


class Response:
    """One UDS response.

    ``service`` is the service the answer is for (the request's, or the one a
    negative answer names), ``positive`` tells the kind,
    ``data`` the bytes after the response SID (positive) or b"" (negative),
    ``code`` and ``code_name`` the NRC of a negative response (None when
    positive), ``payload`` the whole message as on the bus."""

    __slots__ = ("service", "positive", "data", "code")

    def __init__(self, service: int, positive: bool, data: bytes = b"",
                 code: Optional[int] = None) -> None:
        self.service = service
        self.positive = positive
        self.data = data
        self.code = code

    @classmethod
    def of(cls, sid: int, raw: Any) -> "Response":
        """The Response of the library's RawResponse to a request of *sid*."""
        if raw.positive:
            return cls(sid, True, raw.data)
        return cls(raw.neg_sid or sid, False, b"", raw.nrc)

    @property
    def code_name(self) -> str:
        return "positiveResponse" if self.positive or self.code is None else nrc_name(self.code)

    @property
    def payload(self) -> bytes:
        if self.positive:
            return bytes([self.service + 0x40]) + self.data
        return bytes([0x7F, self.service, self.code or 0])

    def __repr__(self):
        if self.positive:
            return "<Response 0x%02X positive %s>" % (self.service, self.data.hex(" "))
        return "<Response 0x%02X negative 0x%02X %s>" % (self.service, self.code, self.code_name)


# -- codecs of data identifiers ------------------------------------------------

class Codec:
    """Converts a data identifier's bytes to a value and back. Subclass it,
    or pass any object with decode(bytes) and encode(value)."""

    def decode(self, data: bytes) -> Any:
        raise NotImplementedError

    def encode(self, value: Any) -> bytes:
        raise NotImplementedError


class BytesCodec(Codec):
    def decode(self, data: bytes) -> bytes:
        return bytes(data)

    def encode(self, value: Any) -> bytes:
        return as_bytes(value, "value")


class AsciiCodec(Codec):
    def decode(self, data: bytes) -> str:
        try:
            return bytes(data).decode("ascii")
        except UnicodeDecodeError as exc:
            raise ValueError("not ASCII: %s" % exc) from None

    def encode(self, value: Any) -> bytes:
        if not isinstance(value, str):
            raise TypeError("an ASCII value must be a str, not %s" % type(value).__name__)
        return value.encode("ascii")


class StructCodec(Codec):
    """A struct format (">H", "<IhB" ...): one field decodes to its value,
    several to a tuple."""

    def __init__(self, fmt: str) -> None:
        self.struct = struct.Struct(fmt)

    def decode(self, data: bytes) -> Any:
        if len(data) != self.struct.size:
            raise ValueError("%d bytes for format %r, which takes %d" % (
                len(data), self.struct.format, self.struct.size))
        values = self.struct.unpack(data)
        return values[0] if len(values) == 1 else values

    def encode(self, value: Any) -> bytes:
        values = value if isinstance(value, (tuple, list)) else (value,)
        try:
            return self.struct.pack(*values)
        except struct.error as exc:
            raise ValueError("cannot encode %r as %r: %s" % (value, self.struct.format, exc)) from None


def codec_size(codec):
    """The fixed length of a codec's data, None when it has none."""
    if isinstance(codec, StructCodec):
        return codec.struct.size
    size = getattr(codec, "size", None)
    return size if isinstance(size, int) and not isinstance(size, bool) else None


def make_codec(codec):
    """A codec from None or "bytes", "ascii", a struct format, or an object
    with decode/encode."""
    if codec is None or codec == "bytes":
        return BytesCodec()
    if codec == "ascii":
        return AsciiCodec()
    if isinstance(codec, str):
        try:
            return StructCodec(codec)
        except struct.error:
            raise ValueError("unknown codec %r: not 'bytes', 'ascii' or a struct format" % codec) from None
    if hasattr(codec, "decode") and hasattr(codec, "encode"):
        return codec
    raise TypeError("a codec is 'bytes', 'ascii', a struct format or an object with decode/encode")


class SessionInfo(NamedTuple):
    """The answer to DiagnosticSessionControl: P2 and P2* of the server
    (None when the answer lacks them)."""

    session: int
    p2_ms: Optional[int]
    p2_star_ms: Optional[int]
    response: Response


class RoutineResult(NamedTuple):
    control_type: int
    routine_id: int
    status_record: bytes
    response: Response


class TransferResult(NamedTuple):
    """block_length: of each TransferData message, SID and counter included;
    block_reason: why that length ("the longest that fills its last 64-byte
    frame")."""

    size: int
    blocks: int
    block_length: int
    seconds: float
    block_reason: str = ""


#: The longest message whose first frame has the 12-bit length (1L LL).
MAX_SHORT_FIRST_FRAME = 4095


def full_frame_block_length(announced: int, frame_len: int = 8, escape_forms: bool = False,
                            address_bytes: int = 0) -> int:
    """The longest message of at most *announced* bytes (and of what one
    message carries: 4095 without the 2016 *escape_forms*) that ends with a
    full frame of *frame_len* bytes, *address_bytes* of each taken by an
    address: a single frame, or a first frame and consecutive frames all
    filled. A filled frame carries the most data for its time on the wire; a
    message one byte longer costs a whole frame more. A message that one
    single frame carries is taken as it is."""
    frame = frame_len - address_bytes
    limit = min(announced, 0xFFFFFFFF if escape_forms else MAX_SHORT_FIRST_FRAME)
    single = frame - 1 if frame_len <= 8 else frame - 2  # 0L, or 00 LL in CAN FD
    if limit <= single:
        return limit
    consecutive = frame - 1  # 2N

    def filled(first, top):
        return first + (top - first) // consecutive * consecutive

    if limit > MAX_SHORT_FIRST_FRAME:  # first frame 10 00 and a 32-bit length
        longest = filled(frame - 6, limit)
        if longest > MAX_SHORT_FIRST_FRAME:
            return longest
    first = frame - 2  # 1L LL
    top = min(limit, MAX_SHORT_FIRST_FRAME)
    return single if top < first + consecutive else filled(first, top)


def _expect(response, prefix, what):
    if response.data[:len(prefix)] != prefix:
        raise InvalidResponseError("%s: the response %s does not echo %s" % (
            what, response.payload.hex(" "), prefix.hex(" ")), response)


def _decode(codec, did, data, response):
    """The identifier's data decoded; a codec that refuses it makes the
    response invalid."""
    try:
        return codec.decode(data)
    except (ValueError, struct.error) as exc:
        raise InvalidResponseError("identifier 0x%04X: %s" % (did, exc), response) from None


def _sub_function(value, suppress, name):
    check_uint(value, 7, name)
    return value | (0x80 if suppress else 0)


def _memory_fields(address, size, address_len, size_len):
    check_uint(address_len, 4, "address_len")
    check_uint(size_len, 4, "size_len")
    if address_len == 0 or size_len == 0:
        raise ValueError("address_len and size_len must be 1 to 15 bytes")
    check_uint(address, 8 * address_len, "address")
    check_uint(size, 8 * size_len, "size")
    return (bytes([(size_len << 4) | address_len]) + address.to_bytes(address_len, "big")
            + size.to_bytes(size_len, "big"))


def _check_block_limit(limit):
    """max_block_length: None, or the longest 36 request to send (3 or more:
    the SID, the counter and at least one data byte)."""
    if limit is not None:
        check_uint(limit, 32, "max_block_length")
        if limit < 3:
            raise ValueError("max_block_length must be at least 3, not %d" % limit)


def _check_progress(progress):
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable: progress(done_bytes, total_bytes)")


def _block_length(response, what):
    data = response.data
    n = data[0] >> 4 if data else 0
    if n == 0 or len(data) < 1 + n:
        raise InvalidResponseError("%s: no maxNumberOfBlockLength in %s" % (
            what, response.payload.hex(" ")), response)
    length = int.from_bytes(data[1:1 + n], "big")
    if length < 3:
        raise InvalidResponseError("%s: maxNumberOfBlockLength %d leaves no room for data" % (
            what, length), response)
    return length


class Client:
    """UDS services. Needs ``self.request(sid, data, suppress=..., ...)``
    returning a Response (raising NegativeResponseError) and
    ``self._keep_alive(...)`` for tester_present."""

    data_identifiers: Optional[Dict[int, Any]] = None  # {did: codec}, like udsoncan's config

    if TYPE_CHECKING:  # pragma: no cover - what the tester brings
        def request(self, *args: Any, **kw: Any) -> Any: ...
        def set_timing(self, timeout_ms: int, pending_timeout_ms: int) -> None: ...
        def _operation(self) -> "contextlib.AbstractContextManager[None]": ...
        def _operation_if_idle(self) -> "contextlib.AbstractContextManager[bool]": ...
        def _check_cancel(self) -> None: ...
        def _keep_alive(self, period_s: float, suppress: bool) -> "KeepAlive": ...

    @overload
    def diagnostic_session_control(self, session: int, suppress: Literal[False] = ..., *,
                                   raise_negative: Literal[True] = ...,
                                   **kw: Any) -> SessionInfo: ...
    @overload
    def diagnostic_session_control(self, session: int, suppress: Literal[True], *,
                                   raise_negative: Literal[True] = ..., **kw: Any) -> None: ...
    @overload
    def diagnostic_session_control(self, session: int, suppress: bool = ..., *,
                                   raise_negative: bool = ...,
                                   **kw: Any) -> Optional[Union[SessionInfo, Response]]: ...

    def diagnostic_session_control(self, session: int, suppress: bool = False,
                                   **kw: Any) -> "Optional[Union[SessionInfo, Response]]":
        """10 xx. Returns SessionInfo(session, p2_ms, p2_star_ms, response)
        (None when suppressed)::

            >>> tester.diagnostic_session_control(3).p2_ms  # doctest: +SKIP
            50
        """
        rsp = self.request(0x10, [_sub_function(session, suppress, "session")], suppress=suppress, **kw)
        if rsp is None or not rsp.positive:
            return rsp
        _expect(rsp, bytes([session]), "DiagnosticSessionControl")
        p2 = int.from_bytes(rsp.data[1:3], "big") if len(rsp.data) >= 3 else None
        p2s = int.from_bytes(rsp.data[3:5], "big") * 10 if len(rsp.data) >= 5 else None
        if getattr(self, "use_server_timing", False) and p2 and p2s:
            self.set_timing(p2, min(p2s, 0xFFFF))
        return SessionInfo(session, p2, p2s, rsp)

    @overload
    def ecu_reset(self, reset_type: int = ..., suppress: Literal[False] = ...,
                  **kw: Any) -> Response: ...
    @overload
    def ecu_reset(self, reset_type: int = ..., suppress: bool = ...,
                  **kw: Any) -> Optional[Response]: ...

    def ecu_reset(self, reset_type: int = 1, suppress: bool = False,
                  **kw: Any) -> "Optional[Response]":
        """11 xx (1 hard, 2 key off/on, 3 soft reset). Returns the Response
        (None when suppressed)."""
        rsp = self.request(0x11, [_sub_function(reset_type, suppress, "reset_type")],
                           suppress=suppress, **kw)
        if rsp is not None and rsp.positive:
            _expect(rsp, bytes([reset_type]), "ECUReset")
        return rsp

    def _codec(self, did, codec):
        if codec is None and self.data_identifiers:
            codec = self.data_identifiers.get(did)
        return make_codec(codec)

    @overload
    def read_data_by_identifier(self, did: int, codec: Any = ..., **kw: Any) -> Any: ...
    @overload
    def read_data_by_identifier(self, did: Sequence[int], codec: Any = ..., *,
                                raise_negative: Literal[True] = ...,
                                **kw: Any) -> Dict[int, Any]: ...
    @overload
    def read_data_by_identifier(self, did: Sequence[int], codec: Any = ..., *,
                                raise_negative: bool = ...,
                                **kw: Any) -> Union[Dict[int, Any], Response]: ...

    def read_data_by_identifier(self, did: "Union[int, Sequence[int]]", codec: Any = None,
                                 **kw: Any) -> Any:
        """22 <did>: the identifier's value, decoded by *codec* ("bytes"
        (default), "ascii", a struct format such as ">H", or a Codec)::

            >>> tester.read_data_by_identifier(0xF190, codec="ascii")  # doctest: +SKIP
            'OXELSIMECU0000001'

        A list of identifiers reads them in one request and returns {did:
        value}; each identifier but the last needs a codec of fixed size
        (a struct format, or a codec with ``size``), given in *codec* as
        {did: codec} or in data_identifiers.
        """
        if not isinstance(did, int):
            return self._read_many(list(did), codec, **kw)
        check_uint(did, 16, "did")
        decoder = self._codec(did, codec)
        rsp = self.request(0x22, did.to_bytes(2, "big"), **kw)
        if not rsp.positive:
            return rsp
        _expect(rsp, did.to_bytes(2, "big"), "ReadDataByIdentifier")
        return _decode(decoder, did, rsp.data[2:], rsp)

    def _read_many(self, dids, codecs, **kw):
        if not dids:
            raise ValueError("read_data_by_identifier needs at least one identifier")
        codecs = codecs or {}
        if not isinstance(codecs, dict):
            raise TypeError("codec of several identifiers must be {did: codec}")
        plan = []
        for i, did in enumerate(dids):
            check_uint(did, 16, "did")
            codec = self._codec(did, codecs.get(did))
            size = codec_size(codec)
            if size is None and i < len(dids) - 1:
                raise ValueError("identifier 0x%04X needs a codec of fixed size to be read beside"
                                 " others (a struct format, or a codec with size)" % did)
            plan.append((did, codec, size))
        rsp = self.request(0x22, b"".join(d.to_bytes(2, "big") for d in dids), **kw)
        if not rsp.positive:
            return rsp
        values, data = {}, rsp.data
        for did, codec, size in plan:
            if data[:2] != did.to_bytes(2, "big"):
                raise InvalidResponseError("ReadDataByIdentifier: 0x%04X expected at %s" % (
                    did, data[:2].hex(" ")), rsp)
            end = len(data) if size is None else 2 + size
            if end > len(data):
                raise InvalidResponseError("ReadDataByIdentifier: 0x%04X takes %d bytes, %d are"
                                           " left" % (did, size, len(data) - 2), rsp)
            values[did] = _decode(codec, did, data[2:end], rsp)
            data = data[end:]
        if data:
            raise InvalidResponseError("ReadDataByIdentifier: %d bytes after the last identifier"
                                       % len(data), rsp)
        return values

    def write_data_by_identifier(self, did: int, value: Any, codec: Any = None,
                                  **kw: Any) -> "Response":
        """2E <did> <data>: writes *value* encoded by *codec*; returns the
        Response."""
        check_uint(did, 16, "did")
        data = self._codec(did, codec).encode(value)
        rsp = self.request(0x2E, did.to_bytes(2, "big") + data, **kw)
        if rsp.positive:
            _expect(rsp, did.to_bytes(2, "big"), "WriteDataByIdentifier")
        return rsp

    @overload
    def routine_control(self, routine_id: int, control_type: int = ..., data: BytesLike = ...,
                        suppress: Literal[False] = ..., *, raise_negative: Literal[True] = ...,
                        **kw: Any) -> RoutineResult: ...
    @overload
    def routine_control(self, routine_id: int, control_type: int = ..., data: BytesLike = ...,
                        *, suppress: Literal[True], raise_negative: Literal[True] = ...,
                        **kw: Any) -> None: ...
    @overload
    def routine_control(self, routine_id: int, control_type: int = ..., data: BytesLike = ...,
                        suppress: bool = ..., *, raise_negative: bool = ...,
                        **kw: Any) -> Optional[Union[RoutineResult, Response]]: ...

    def routine_control(self, routine_id: int, control_type: int = 1, data: BytesLike = b"",
                        suppress: bool = False,
                        **kw: Any) -> "Optional[Union[RoutineResult, Response]]":
        """31 <type> <id> <data> (1 start, 2 stop, 3 request results).
        Returns RoutineResult(control_type, routine_id, status_record,
        response)."""
        check_uint(routine_id, 16, "routine_id")
        sub = _sub_function(control_type, suppress, "control_type")
        rsp = self.request(0x31, bytes([sub]) + routine_id.to_bytes(2, "big") + as_bytes(data),
                           suppress=suppress, **kw)
        if rsp is None or not rsp.positive:
            return rsp
        _expect(rsp, bytes([control_type]) + routine_id.to_bytes(2, "big"), "RoutineControl")
        return RoutineResult(control_type, routine_id, rsp.data[3:], rsp)

    @overload
    def security_access(self, level: int, key_fn: Callable[[int, bytes], BytesLike], *,
                        raise_negative: Literal[True] = ..., **kw: Any) -> bool: ...
    @overload
    def security_access(self, level: int, key_fn: Callable[[int, bytes], BytesLike], *,
                        raise_negative: bool = ..., **kw: Any) -> Union[bool, Response]: ...

    def security_access(self, level: int, key_fn: "Callable[[int, bytes], BytesLike]",
                        **kw: Any) -> "Union[bool, Response]":
        """27: asks for the seed of *level* (odd), computes the key with
        key_fn(level, seed) -> bytes and sends it with level + 1. Returns
        True when unlocked, False when the ECU was already unlocked (seed of
        zeros). A refused key raises NegativeResponseError (NRC 0x35
        invalidKey)."""
        check_uint(level, 7, "level")
        if level % 2 == 0 or level > 0x7D:
            raise ValueError("security level must be odd, 1 to 0x7D (the seed request)")
        if not callable(key_fn):
            raise TypeError("key_fn must be callable: key_fn(level, seed) -> bytes")
        rsp = self.request(0x27, [level], **kw)
        if not rsp.positive:
            return rsp
        _expect(rsp, bytes([level]), "SecurityAccess requestSeed")
        seed = rsp.data[1:]
        if seed and not any(seed):
            return False
        key = as_bytes(key_fn(level, seed), "key")
        rsp = self.request(0x27, bytes([level + 1]) + key, **kw)
        if not rsp.positive:
            return rsp
        _expect(rsp, bytes([level + 1]), "SecurityAccess sendKey")
        return True

    @overload
    def send_tester_present(self, suppress: Literal[False] = ..., **kw: Any) -> Response: ...
    @overload
    def send_tester_present(self, suppress: bool = ..., **kw: Any) -> Optional[Response]: ...

    def send_tester_present(self, suppress: bool = False, **kw: Any) -> "Optional[Response]":
        """One 3E 00 (or 3E 80); see tester_present() for the keep-alive."""
        return self.request(0x3E, [0x80 if suppress else 0x00], suppress=suppress, **kw)

    def tester_present(self, period_s: float = 2.0, suppress: bool = True) -> "KeepAlive":
        """Sends one TesterPresent at once (3E 80, or 3E 00 awaiting 7E 00
        when not *suppress*), as udsoncan's tester_present() does, and
        returns a context manager that keeps the session open with the
        library's keep-alive every *period_s* seconds around a long job::

            >>> with tester.tester_present(period_s=1.0):  # doctest: +SKIP
            ...     tester.download(0x1000, firmware)

        While another thread's request or transfer runs, that one keeps the
        session open (every request does), and none is sent: the call does
        not wait for it."""
        keep_alive = self._keep_alive(period_s, suppress)
        with self._operation_if_idle() as idle:
            if idle:
                self.send_tester_present(suppress=suppress)
            else:
                log.debug("tester present: another thread's request keeps the session open")
        return keep_alive

    # -- transfers: the steps, and download() / upload() over them ------------

    @overload
    def request_download(self, address: int, size: int, address_len: int = ..., size_len: int = ...,
                         data_format: int = ..., *, raise_negative: Literal[True] = ...,
                         **kw: Any) -> int: ...
    @overload
    def request_download(self, address: int, size: int, address_len: int = ..., size_len: int = ...,
                         data_format: int = ..., *, raise_negative: bool = ...,
                         **kw: Any) -> Union[int, Response]: ...

    def request_download(self, address: int, size: int, address_len: int = 4, size_len: int = 4,
                         data_format: int = 0, **kw: Any) -> "Union[int, Response]":
        """34: RequestDownload of *size* bytes at *address*. Returns the
        ECU's maxNumberOfBlockLength (the length of a whole 36 request,
        SID and counter included)."""
        return self._request_transfer(0x34, "RequestDownload", address, size, address_len,
                                      size_len, data_format, **kw)

    @overload
    def request_upload(self, address: int, size: int, address_len: int = ..., size_len: int = ...,
                       data_format: int = ..., *, raise_negative: Literal[True] = ...,
                       **kw: Any) -> int: ...
    @overload
    def request_upload(self, address: int, size: int, address_len: int = ..., size_len: int = ...,
                       data_format: int = ..., *, raise_negative: bool = ...,
                       **kw: Any) -> Union[int, Response]: ...

    def request_upload(self, address: int, size: int, address_len: int = 4, size_len: int = 4,
                       data_format: int = 0, **kw: Any) -> "Union[int, Response]":
        """35: RequestUpload of *size* bytes at *address*. Returns the ECU's
        maxNumberOfBlockLength."""
        return self._request_transfer(0x35, "RequestUpload", address, size, address_len,
                                      size_len, data_format, **kw)

    def _request_transfer(self, sid, what, address, size, address_len, size_len, data_format,
                          **kw):
        """34 / 35 <data format> <alfid> <address> <size>: the block length
        the ECU answers with."""
        check_uint(data_format, 8, "data_format")
        rsp = self.request(sid, bytes([data_format]) + _memory_fields(
            address, size, address_len, size_len), **kw)
        if not rsp.positive:
            return rsp
        return _block_length(rsp, what)

    @overload
    def transfer_data(self, counter: int, data: BytesLike = ..., *,
                      raise_negative: Literal[True] = ..., **kw: Any) -> bytes: ...
    @overload
    def transfer_data(self, counter: int, data: BytesLike = ..., *, raise_negative: bool = ...,
                      **kw: Any) -> Union[bytes, Response]: ...

    def transfer_data(self, counter: int, data: BytesLike = b"",
                      **kw: Any) -> "Union[bytes, Response]":
        """36 <counter> <data>: one block (a download's data, or nothing for
        an upload). Returns the bytes the ECU sends after the echoed
        counter."""
        check_uint(counter, 8, "counter")
        rsp = self.request(0x36, bytes([counter]) + as_bytes(data), **kw)
        if not rsp.positive:
            return rsp
        _expect(rsp, bytes([counter]), "TransferData")
        return rsp.data[1:]

    @overload
    def request_transfer_exit(self, data: BytesLike = ..., *, raise_negative: Literal[True] = ...,
                              **kw: Any) -> bytes: ...
    @overload
    def request_transfer_exit(self, data: BytesLike = ..., *, raise_negative: bool = ...,
                              **kw: Any) -> Union[bytes, Response]: ...

    def request_transfer_exit(self, data: BytesLike = b"", **kw: Any) -> "Union[bytes, Response]":
        """37 <data>: ends the transfer; returns the ECU's parameter bytes."""
        rsp = self.request(0x37, as_bytes(data), **kw)
        return rsp.data if rsp.positive else rsp

    def _download_block(self, announced, limit):
        """The length of a download's TransferData messages and why:
        *limit* as given, cut to the ECU's *announced* length and to what
        one message of the transport carries (4095 bytes with the 2004
        forms); without it the longest of those whose last frame is full."""
        carried = getattr(self, "max_message_length", announced)
        if limit is None:
            frame_len = getattr(self, "max_frame_len", 8)
            # Extended and mixed addressing take a byte of every frame.
            address_bytes = getattr(getattr(self, "addressing", None), "pci_offset", 0)
            return (full_frame_block_length(announced, frame_len, carried > MAX_SHORT_FIRST_FRAME,
                                            address_bytes),
                    "the longest that fills its last %d-byte frame" % frame_len)
        most = min(announced, carried)
        if limit <= most:
            return limit, "as max_block_length asks"
        return most, "%s; max_block_length asks for %d" % (
            "the ECU's maxNumberOfBlockLength" if most == announced
            else "the longest one ISO-TP message carries", limit)

    def download(self, address: int, data: BytesLike, progress: "Optional[Progress]" = None,
                 address_len: int = 4, size_len: int = 4, data_format: int = 0,
                 max_block_length: Optional[int] = None, **kw: Any) -> "TransferResult":
        """34 / 36 ... / 37: RequestDownload of len(data) bytes at *address*,
        TransferData messages of the longest length up to the ECU's
        maxNumberOfBlockLength (and what one message of the transport
        carries) whose last frame is full, or of *max_block_length* (cut to
        those), RequestTransferExit. progress(done_bytes, total_bytes) is
        called after each block. Returns TransferResult(size, blocks,
        block_length, seconds, block_reason)::

            >>> tester.download(0x8000, bytes(10000),  # doctest: +SKIP
            ...                 progress=lambda done, total: print(done, total))
        """
        payload = as_bytes(data)
        _check_block_limit(max_block_length)
        _check_progress(progress)
        start = time.monotonic()
        kw["raise_negative"] = True
        with self._operation():
            block, reason = self._download_block(self.request_download(
                address, len(payload), address_len, size_len, data_format, **kw), max_block_length)
            chunk = block - 2  # the length counts the SID and the counter
            counter, blocks = 1, 0
            for offset in range(0, len(payload), chunk):
                self._check_cancel()
                part = payload[offset:offset + chunk]
                self.transfer_data(counter, part, **kw)
                blocks += 1
                counter = (counter + 1) & 0xFF
                if progress is not None:
                    progress(offset + len(part), len(payload))
            self._check_cancel()
            self.request_transfer_exit(**kw)
        return TransferResult(len(payload), blocks, block, time.monotonic() - start, reason)

    def upload(self, address: int, size: int, progress: "Optional[Progress]" = None,
               address_len: int = 4, size_len: int = 4, data_format: int = 0,
               **kw: Any) -> bytes:
        """35 / 36 ... / 37: RequestUpload of *size* bytes at *address*;
        returns the bytes. progress(done_bytes, total_bytes) after each
        block."""
        _check_progress(progress)
        out = bytearray()
        kw["raise_negative"] = True
        with self._operation():
            self.request_upload(address, size, address_len, size_len, data_format, **kw)
            counter = 1
            while len(out) < size:
                self._check_cancel()
                part = self.transfer_data(counter, **kw)
                if not part or len(out) + len(part) > size:
                    raise InvalidResponseError("TransferData: block %d brings %d bytes with %d of %d"
                                               " received" % (counter, len(part), len(out), size))
                out += part
                counter = (counter + 1) & 0xFF
                if progress is not None:
                    progress(len(out), size)
            self._check_cancel()
            self.request_transfer_exit(**kw)
        return bytes(out)

    # -- memory by address (23, 3D) ---------------------------------------------

    @overload
    def read_memory_by_address(self, address: int, size: int, address_len: int = ...,
                               size_len: int = ..., *, raise_negative: Literal[True] = ...,
                               **kw: Any) -> bytes: ...
    @overload
    def read_memory_by_address(self, address: int, size: int, address_len: int = ...,
                               size_len: int = ..., *, raise_negative: bool = ...,
                               **kw: Any) -> Union[bytes, Response]: ...

    def read_memory_by_address(self, address: int, size: int, address_len: int = 4,
                               size_len: int = 4, **kw: Any) -> "Union[bytes, Response]":
        """23 <alfid> <address> <size>: the *size* bytes at *address*."""
        rsp = self.request(0x23, _memory_fields(address, size, address_len, size_len), **kw)
        if not rsp.positive:
            return rsp
        if len(rsp.data) != size:
            raise InvalidResponseError("ReadMemoryByAddress: %d bytes asked for, %d came" % (
                size, len(rsp.data)), rsp)
        return rsp.data

    def write_memory_by_address(self, address: int, data: BytesLike, address_len: int = 4,
                                size_len: int = 4, **kw: Any) -> "Response":
        """3D <alfid> <address> <size> <data>: writes *data* at *address*;
        returns the Response (which echoes the address and the size)."""
        payload = as_bytes(data)
        fields = _memory_fields(address, len(payload), address_len, size_len)
        rsp = self.request(0x3D, fields + payload, **kw)
        if rsp.positive:
            _expect(rsp, fields, "WriteMemoryByAddress")
        return rsp

    # -- control services (28, 85, 2F, 83, 87) -----------------------------------

    @overload
    def communication_control(self, control_type: int, communication_type: int = ...,
                              node_id: Optional[int] = ..., suppress: Literal[False] = ...,
                              **kw: Any) -> Response: ...
    @overload
    def communication_control(self, control_type: int, communication_type: int = ...,
                              node_id: Optional[int] = ..., suppress: bool = ...,
                              **kw: Any) -> Optional[Response]: ...

    def communication_control(self, control_type: int, communication_type: int = 0x01,
                              node_id: Optional[int] = None, suppress: bool = False,
                              **kw: Any) -> "Optional[Response]":
        """28 <control type> <communication type> [<node id>]: 0 enable rx
        and tx, 1 enable rx / disable tx, 2 disable rx / enable tx, 3
        disable both; communication type 1 normal, 2 network management, 3
        both. Types 4 and 5 take the 16-bit *node_id*."""
        data = bytes([_sub_function(control_type, suppress, "control_type"),
                      check_uint(communication_type, 8, "communication_type")])
        if node_id is not None:
            data += check_uint(node_id, 16, "node_id").to_bytes(2, "big")
        elif control_type in (4, 5):
            raise ValueError("communication control types 4 and 5 need a node_id")
        return self._echoed(0x28, data, "CommunicationControl", suppress, **kw)

    @overload
    def control_dtc_setting(self, setting_type: int, data: BytesLike = ...,
                            suppress: Literal[False] = ..., **kw: Any) -> Response: ...
    @overload
    def control_dtc_setting(self, setting_type: int, data: BytesLike = ...,
                            suppress: bool = ..., **kw: Any) -> Optional[Response]: ...

    def control_dtc_setting(self, setting_type: int, data: BytesLike = b"", suppress: bool = False,
                            **kw: Any) -> "Optional[Response]":
        """85 <setting type> [<data>]: 1 on, 2 off."""
        request = bytes([_sub_function(setting_type, suppress, "setting_type")]) + as_bytes(data)
        return self._echoed(0x85, request, "ControlDTCSetting", suppress, **kw)

    def input_output_control_by_identifier(self, did: int, control_parameter: Optional[int] = None,
                                           state: BytesLike = b"", mask: BytesLike = b"",
                                           codec: Any = None, **kw: Any) -> Any:
        """2F <did> [<control parameter>] <state> <mask>: control parameter 0
        returnControlToECU, 1 resetToDefault, 2 freezeCurrentState, 3
        shortTermAdjustment (with *state*); None sends none (the state
        alone). Returns the ECU's state record after the identifier (and the
        echoed parameter), decoded by *codec*."""
        check_uint(did, 16, "did")
        head = did.to_bytes(2, "big")
        if control_parameter is not None:
            head += bytes([check_uint(control_parameter, 8, "control_parameter")])
        rsp = self.request(0x2F, head + as_bytes(state, "state") + as_bytes(mask, "mask"), **kw)
        if not rsp.positive:
            return rsp
        _expect(rsp, head, "InputOutputControlByIdentifier")
        return _decode(self._codec(did, codec), did, rsp.data[len(head):], rsp)

    @overload
    def access_timing_parameter(self, access_type: int, record: BytesLike = ...,
                                suppress: Literal[False] = ..., *,
                                raise_negative: Literal[True] = ..., **kw: Any) -> bytes: ...
    @overload
    def access_timing_parameter(self, access_type: int, record: BytesLike = ...,
                                suppress: bool = ..., *, raise_negative: bool = ...,
                                **kw: Any) -> Optional[Union[bytes, Response]]: ...

    def access_timing_parameter(self, access_type: int, record: BytesLike = b"",
                                suppress: bool = False, **kw: Any) -> Any:
        """83 <access type> [<record>]: 1 read extended timing parameter set,
        2 set to defaults, 3 read the active ones, 4 set to the given
        *record*. Returns the timing record the ECU sends (bytes)."""
        request = bytes([_sub_function(access_type, suppress, "access_type")]) + as_bytes(
            record, "record")
        rsp = self._echoed(0x83, request, "AccessTimingParameter", suppress, **kw)
        return rsp.data[1:] if rsp is not None and rsp.positive else rsp

    @overload
    def link_control(self, control_type: int, baudrate: Optional[int] = ...,
                     suppress: Literal[False] = ..., **kw: Any) -> Response: ...
    @overload
    def link_control(self, control_type: int, baudrate: Optional[int] = ...,
                     suppress: bool = ..., **kw: Any) -> Optional[Response]: ...

    def link_control(self, control_type: int, baudrate: Optional[int] = None, suppress: bool = False,
                     **kw: Any) -> "Optional[Response]":
        """87 <control type> [<baud rate>]: 1 verify a fixed baud rate
        (*baudrate* the one-byte identifier), 2 verify a specific one
        (*baudrate* in bit/s, three bytes), 3 transition to it."""
        data = bytes([_sub_function(control_type, suppress, "control_type")])
        if control_type == 1:
            data += bytes([check_uint(baudrate, 8, "baudrate identifier")])
        elif control_type == 2:
            data += check_uint(baudrate, 24, "baudrate").to_bytes(3, "big")
        elif baudrate is not None:
            raise ValueError("link control type %d takes no baud rate" % control_type)
        return self._echoed(0x87, data, "LinkControl", suppress, **kw)

    def _echoed(self, sid, data, what, suppress, **kw):
        """A request whose positive answer echoes its sub-function."""
        rsp = self.request(sid, data, suppress=suppress, **kw)
        if rsp is not None and rsp.positive:
            _expect(rsp, bytes([data[0] & 0x7F]), what)
        return rsp

    # -- dynamically defined identifiers (2C) ------------------------------------

    def dynamically_define_by_identifier(self, did: int,
                                         sources: "Sequence[Tuple[int, int, int]]",
                                         **kw: Any) -> "Response":
        """2C 01 <did> then <source did> <position> <size> for each of
        *sources* [(source_did, position (1-based), size)]."""
        check_uint(did, 16, "did")
        if not sources:
            raise ValueError("a dynamically defined identifier needs at least one source")
        data = bytes([0x01]) + did.to_bytes(2, "big")
        for source, position, size in sources:
            data += (check_uint(source, 16, "source did").to_bytes(2, "big")
                     + bytes([check_uint(position, 8, "position"), check_uint(size, 8, "size")]))
        return self._defined(data, did, **kw)

    def dynamically_define_by_memory_address(self, did: int, ranges: "Sequence[Tuple[int, int]]",
                                             address_len: int = 4, size_len: int = 4,
                                             **kw: Any) -> "Response":
        """2C 02 <did> <alfid> then <address> <size> for each of *ranges*
        [(address, size)]."""
        check_uint(did, 16, "did")
        if not ranges:
            raise ValueError("a dynamically defined identifier needs at least one range")
        fields = [_memory_fields(a, n, address_len, size_len) for a, n in ranges]
        data = bytes([0x02]) + did.to_bytes(2, "big") + fields[0][:1] + b"".join(
            f[1:] for f in fields)
        return self._defined(data, did, **kw)

    def clear_dynamically_defined_data_identifier(self, did: Optional[int] = None,
                                                  **kw: Any) -> "Response":
        """2C 03 [<did>]: clears one dynamically defined identifier, or all."""
        data = bytes([0x03])
        if did is not None:
            data += check_uint(did, 16, "did").to_bytes(2, "big")
        return self._defined(data, did, **kw)

    def _defined(self, data, did, **kw):
        rsp = self.request(0x2C, data, **kw)
        if rsp.positive:
            echo = data[:1] + (did.to_bytes(2, "big") if did is not None else b"")
            _expect(rsp, echo, "DynamicallyDefineDataIdentifier")
        return rsp

    # -- DTCs (14, 19) -----------------------------------------------------------

    def clear_diagnostic_information(self, group: int = 0xFFFFFF, **kw: Any) -> "Response":
        """14 <group of DTC>: 0xFFFFFF every DTC, or one DTC's code."""
        return self.request(0x14, check_uint(group, 24, "group").to_bytes(3, "big"), **kw)

    def read_dtc_information(self, subfunction: int, data: BytesLike = b"",
                             **kw: Any) -> "Response":
        """19 <sub-function> <data>: the Response as it comes (the methods
        below decode the common sub-functions)."""
        rsp = self.request(0x19, bytes([check_uint(subfunction, 7, "subfunction")])
                           + as_bytes(data), **kw)
        if rsp.positive:
            _expect(rsp, bytes([subfunction]), "ReadDTCInformation")
        return rsp

    @overload
    def get_number_of_dtc_by_status_mask(self, status_mask: int, *,
                                         raise_negative: Literal[True] = ...,
                                         **kw: Any) -> DtcCount: ...
    @overload
    def get_number_of_dtc_by_status_mask(self, status_mask: int, *, raise_negative: bool = ...,
                                         **kw: Any) -> Union[DtcCount, Response]: ...

    def get_number_of_dtc_by_status_mask(self, status_mask: int,
                                         **kw: Any) -> "Union[DtcCount, Response]":
        """19 01: DtcCount(count, availability_mask, format)."""
        rsp = self.read_dtc_information(0x01, [check_uint(status_mask, 8, "status_mask")], **kw)
        if not rsp.positive:
            return rsp
        if len(rsp.data) != 5:
            raise InvalidResponseError("ReadDTCInformation 01: 5 bytes expected, not %d" % len(
                rsp.data), rsp)
        return DtcCount(int.from_bytes(rsp.data[3:5], "big"), rsp.data[1], rsp.data[2])

    @overload
    def get_dtc_by_status_mask(self, status_mask: int, *, raise_negative: Literal[True] = ...,
                               **kw: Any) -> DtcList: ...
    @overload
    def get_dtc_by_status_mask(self, status_mask: int, *, raise_negative: bool = ...,
                               **kw: Any) -> Union[DtcList, Response]: ...

    def get_dtc_by_status_mask(self, status_mask: int, **kw: Any) -> "Union[DtcList, Response]":
        """19 02: DtcList of every DTC with a status bit of *status_mask*."""
        rsp = self.read_dtc_information(0x02, [check_uint(status_mask, 8, "status_mask")], **kw)
        return rsp if not rsp.positive else _dtc_list(rsp)

    @overload
    def get_supported_dtc(self, *, raise_negative: Literal[True] = ..., **kw: Any) -> DtcList: ...
    @overload
    def get_supported_dtc(self, *, raise_negative: bool = ..., **kw: Any) -> Union[DtcList,
                          Response]: ...

    def get_supported_dtc(self, **kw: Any) -> "Union[DtcList, Response]":
        """19 0A: DtcList of every DTC the ECU supports."""
        rsp = self.read_dtc_information(0x0A, **kw)
        return rsp if not rsp.positive else _dtc_list(rsp)

    @overload
    def get_dtc_snapshot_by_dtc_number(self, dtc: int, record: int = ..., codecs: Optional[Dict[int,
                                       Any]] = ..., *, raise_negative: Literal[True] = ...,
                                       **kw: Any) -> Dtc: ...
    @overload
    def get_dtc_snapshot_by_dtc_number(self, dtc: int, record: int = ..., codecs: Optional[Dict[int,
                                       Any]] = ..., *, raise_negative: bool = ...,
                                       **kw: Any) -> Union[Dtc, Response]: ...

    def get_dtc_snapshot_by_dtc_number(self, dtc: int, record: int = 0xFF,
                                       codecs: Optional[Dict[int, Any]] = None,
                                       **kw: Any) -> "Union[Dtc, Response]":
        """19 04: the Dtc with its snapshot records (*record*, or 0xFF for
        all). Each identifier's length comes from its codec (*codecs*
        {did: codec}, or data_identifiers); the last identifier of the
        answer may do without one."""
        if codecs is not None and not isinstance(codecs, dict):
            raise TypeError("codecs must be {did: codec}")
        rsp, found = self._dtc_records(0x04, dtc, record, kw)
        if found is None:
            return rsp
        body = rsp.data[5:]
        while body:
            snapshot, body = self._snapshot(body, codecs or {}, rsp)
            found.snapshots.append(snapshot)
        return found

    def _dtc_records(self, subfunction, dtc, record, kw):
        """19 <subfunction> <DTC> <record> (04 snapshots, 06 extended data):
        the Response and, when positive, the Dtc its head names (None
        otherwise)."""
        data = check_uint(dtc, 24, "dtc").to_bytes(3, "big") + bytes([check_uint(record, 8,
                                                                                 "record")])
        rsp = self.read_dtc_information(subfunction, data, **kw)
        return rsp, (_dtc_head(rsp, dtc) if rsp.positive else None)

    def _snapshot(self, body, codecs, rsp):
        if len(body) < 2:
            raise InvalidResponseError("ReadDTCInformation 04: a record cut short", rsp)
        snapshot, count, rest = Snapshot(body[0]), body[1], body[2:]
        for _ in range(count):
            if len(rest) < 2:
                raise InvalidResponseError("ReadDTCInformation 04: record %d: an identifier cut"
                                           " short" % snapshot.record, rsp)
            did = int.from_bytes(rest[:2], "big")
            codec = self._codec(did, codecs.get(did))
            size = codec_size(codec)
            if size is None:
                size = len(rest) - 2  # only the last identifier of an answer can do this
            if len(rest) < 2 + size:
                raise InvalidResponseError("ReadDTCInformation 04: 0x%04X takes %d bytes, %d are"
                                           " left" % (did, size, len(rest) - 2), rsp)
            snapshot.values[did] = codec.decode(rest[2:2 + size])
            rest = rest[2 + size:]
        return snapshot, rest

    @overload
    def get_dtc_extended_data_by_dtc_number(self, dtc: int, record: int = ...,
                                            data_size: Union[None, int, Dict[int, int]] = ..., *,
                                            raise_negative: Literal[True] = ...,
                                            **kw: Any) -> Dtc: ...
    @overload
    def get_dtc_extended_data_by_dtc_number(self, dtc: int, record: int = ...,
                                            data_size: Union[None, int, Dict[int, int]] = ..., *,
                                            raise_negative: bool = ..., **kw: Any) -> Union[Dtc,
                                            Response]: ...

    def get_dtc_extended_data_by_dtc_number(self, dtc: int, record: int = 0xFF,
                                            data_size: "Union[None, int, Dict[int, int]]" = None,
                                            **kw: Any) -> "Union[Dtc, Response]":
        """19 06: the Dtc with its extended data records {number: bytes}.
        *data_size*: the length of each record (an int, or {record: length});
        without it a record takes the whole rest of the answer, and when all
        records were asked for (record 0xFF or 0xFE) the Dtc's
        ``extended_merged`` names that record: the records after it, if
        any, are in its bytes."""
        if data_size is not None and not isinstance(data_size, dict):
            check_uint(data_size, 32, "data_size")
        rsp, found = self._dtc_records(0x06, dtc, record, kw)
        if found is None:
            return rsp
        body = rsp.data[5:]
        while body:
            number = body[0]
            size = data_size.get(number) if isinstance(data_size, dict) else data_size
            if size is None:
                size = len(body) - 1
                if record in (0xFE, 0xFF):
                    # Several records may follow each other here: without
                    # their sizes they cannot be told apart.
                    found.extended_merged = number
                    log.info("DTC %06X: extended data record %02X of unknown size takes the rest"
                             " of the answer (%d bytes), the records after it included; give"
                             " data_size to split them", dtc, number, size)
            found.extended[number] = body[1:1 + size]
            body = body[1 + size:]
        return found


def _dtc_list(rsp):
    data = rsp.data
    if len(data) < 2 or (len(data) - 2) % 4:
        raise InvalidResponseError("ReadDTCInformation %02X: DTC records of 4 bytes expected after"
                                   " the mask, %d bytes came" % (data[0], len(data) - 2), rsp)
    return DtcList((Dtc(int.from_bytes(data[i:i + 3], "big"), DtcStatus(data[i + 3]))
                    for i in range(2, len(data), 4)), data[1])


def _dtc_head(rsp, dtc):
    data = rsp.data
    if len(data) < 5 or int.from_bytes(data[1:4], "big") != dtc:
        raise InvalidResponseError("ReadDTCInformation %02X: the answer is not for DTC %06X" % (
            data[0] if data else 0, dtc), rsp)
    return Dtc(dtc, DtcStatus(data[4]))
