"""Layer 3: UDS services on top of a tester's request(), in the style users
of udsoncan know. Every method here is available on :class:`oxel.Tester`.

A negative response raises NegativeResponseError (with ``nrc`` and
``nrc_name``), a timeout RequestTimeoutError, a cancel CancelledError, a
positive response that does not fit the request InvalidResponseError.
"""

import struct
import time
from collections import namedtuple

from .errors import InvalidResponseError, nrc_name
from .native import as_bytes, check_uint


class Response:
    """One UDS response.

    ``service`` is the service the answer is for (the request's, or the one a
    negative answer names), ``positive`` tells the kind,
    ``data`` the bytes after the response SID (positive) or b"" (negative),
    ``code`` and ``code_name`` the NRC of a negative response (None when
    positive), ``payload`` the whole message as on the bus."""

    __slots__ = ("service", "positive", "data", "code")

    def __init__(self, service, positive, data=b"", code=None):
        self.service = service
        self.positive = positive
        self.data = data
        self.code = code

    @classmethod
    def of(cls, sid, raw):
        """The Response of the library's RawResponse to a request of *sid*."""
        if raw.positive:
            return cls(sid, True, raw.data)
        return cls(raw.neg_sid or sid, False, b"", raw.nrc)

    @property
    def code_name(self):
        return "positiveResponse" if self.positive else nrc_name(self.code)

    @property
    def payload(self):
        if self.positive:
            return bytes([self.service + 0x40]) + self.data
        return bytes([0x7F, self.service, self.code])

    def __repr__(self):
        if self.positive:
            return "<Response 0x%02X positive %s>" % (self.service, self.data.hex(" "))
        return "<Response 0x%02X negative 0x%02X %s>" % (self.service, self.code, self.code_name)


# -- codecs of data identifiers ------------------------------------------------

class Codec:
    """Converts a data identifier's bytes to a value and back. Subclass it,
    or pass any object with decode(bytes) and encode(value)."""

    def decode(self, data):
        raise NotImplementedError

    def encode(self, value):
        raise NotImplementedError


class BytesCodec(Codec):
    def decode(self, data):
        return bytes(data)

    def encode(self, value):
        return as_bytes(value, "value")


class AsciiCodec(Codec):
    def decode(self, data):
        try:
            return bytes(data).decode("ascii")
        except UnicodeDecodeError as exc:
            raise ValueError("not ASCII: %s" % exc) from None

    def encode(self, value):
        if not isinstance(value, str):
            raise TypeError("an ASCII value must be a str, not %s" % type(value).__name__)
        return value.encode("ascii")


class StructCodec(Codec):
    """A struct format (">H", "<IhB" ...): one field decodes to its value,
    several to a tuple."""

    def __init__(self, fmt):
        self.struct = struct.Struct(fmt)

    def decode(self, data):
        if len(data) != self.struct.size:
            raise ValueError("%d bytes for format %r, which takes %d" % (
                len(data), self.struct.format, self.struct.size))
        values = self.struct.unpack(data)
        return values[0] if len(values) == 1 else values

    def encode(self, value):
        values = value if isinstance(value, (tuple, list)) else (value,)
        try:
            return self.struct.pack(*values)
        except struct.error as exc:
            raise ValueError("cannot encode %r as %r: %s" % (value, self.struct.format, exc)) from None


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


SessionInfo = namedtuple("SessionInfo", "session p2_ms p2_star_ms response")
RoutineResult = namedtuple("RoutineResult", "control_type routine_id status_record response")
TransferResult = namedtuple("TransferResult", "size blocks block_length seconds")


def _expect(response, prefix, what):
    if response.data[:len(prefix)] != prefix:
        raise InvalidResponseError("%s: the response %s does not echo %s" % (
            what, response.payload.hex(" "), prefix.hex(" ")), response)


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

    data_identifiers = None  # optional {did: codec}, like udsoncan's config

    def diagnostic_session_control(self, session, suppress=False, **kw):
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

    def ecu_reset(self, reset_type=1, suppress=False, **kw):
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

    def read_data_by_identifier(self, did, codec=None, **kw):
        """22 <did>: the identifier's value, decoded by *codec* ("bytes"
        (default), "ascii", a struct format such as ">H", or a Codec)::

            >>> tester.read_data_by_identifier(0xF190, codec="ascii")  # doctest: +SKIP
            'OXELSIMECU0000001'
        """
        check_uint(did, 16, "did")
        decoder = self._codec(did, codec)
        rsp = self.request(0x22, did.to_bytes(2, "big"), **kw)
        if not rsp.positive:
            return rsp
        _expect(rsp, did.to_bytes(2, "big"), "ReadDataByIdentifier")
        try:
            return decoder.decode(rsp.data[2:])
        except (ValueError, struct.error) as exc:
            raise InvalidResponseError("identifier 0x%04X: %s" % (did, exc), rsp) from None

    def write_data_by_identifier(self, did, value, codec=None, **kw):
        """2E <did> <data>: writes *value* encoded by *codec*; returns the
        Response."""
        check_uint(did, 16, "did")
        data = self._codec(did, codec).encode(value)
        rsp = self.request(0x2E, did.to_bytes(2, "big") + data, **kw)
        if rsp.positive:
            _expect(rsp, did.to_bytes(2, "big"), "WriteDataByIdentifier")
        return rsp

    def routine_control(self, routine_id, control_type=1, data=b"", suppress=False, **kw):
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

    def security_access(self, level, key_fn, **kw):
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

    def send_tester_present(self, suppress=False, **kw):
        """One 3E 00 (or 3E 80); see tester_present() for the keep-alive."""
        return self.request(0x3E, [0x80 if suppress else 0x00], suppress=suppress, **kw)

    def tester_present(self, period_s=2.0, suppress=True):
        """A context manager that keeps the session open with the library's
        keep-alive (3E 80, or 3E 00 when not *suppress*) every *period_s*
        seconds around a long job::

            >>> with tester.tester_present(period_s=1.0):  # doctest: +SKIP
            ...     tester.download(0x1000, firmware)
        """
        return self._keep_alive(period_s, suppress)

    # -- transfers: the steps, and download() / upload() over them ------------

    def request_download(self, address, size, address_len=4, size_len=4, data_format=0, **kw):
        """34: RequestDownload of *size* bytes at *address*. Returns the
        ECU's maxNumberOfBlockLength (the length of a whole 36 request,
        SID and counter included)."""
        check_uint(data_format, 8, "data_format")
        rsp = self.request(0x34, bytes([data_format]) + _memory_fields(
            address, size, address_len, size_len), **kw)
        if not rsp.positive:
            return rsp
        return _block_length(rsp, "RequestDownload")

    def request_upload(self, address, size, address_len=4, size_len=4, data_format=0, **kw):
        """35: RequestUpload of *size* bytes at *address*. Returns the ECU's
        maxNumberOfBlockLength."""
        check_uint(data_format, 8, "data_format")
        rsp = self.request(0x35, bytes([data_format]) + _memory_fields(
            address, size, address_len, size_len), **kw)
        if not rsp.positive:
            return rsp
        return _block_length(rsp, "RequestUpload")

    def transfer_data(self, counter, data=b"", **kw):
        """36 <counter> <data>: one block (a download's data, or nothing for
        an upload). Returns the bytes the ECU sends after the echoed
        counter."""
        check_uint(counter, 8, "counter")
        rsp = self.request(0x36, bytes([counter]) + as_bytes(data), **kw)
        if not rsp.positive:
            return rsp
        _expect(rsp, bytes([counter]), "TransferData")
        return rsp.data[1:]

    def request_transfer_exit(self, data=b"", **kw):
        """37 <data>: ends the transfer; returns the ECU's parameter bytes."""
        rsp = self.request(0x37, as_bytes(data), **kw)
        return rsp.data if rsp.positive else rsp

    def _transport_block(self, block, limit):
        """The ECU's block length, no longer than *limit* and than what one
        message of the transport carries (4095 bytes with the 2004 forms)."""
        block = min(block, getattr(self, "max_message_length", block))
        if limit is None:
            return block
        check_uint(limit, 32, "max_block_length")
        if limit < 3:
            raise ValueError("max_block_length must be at least 3")
        return min(block, limit)

    def download(self, address, data, progress=None, address_len=4, size_len=4, data_format=0,
                 max_block_length=None, **kw):
        """34 / 36 ... / 37: RequestDownload of len(data) bytes at *address*,
        TransferData in blocks of the length the ECU gives (or less: what
        one message of the transport carries, *max_block_length*),
        RequestTransferExit. progress(done_bytes, total_bytes) is called
        after each block. Returns TransferResult(size, blocks, block_length,
        seconds)::

            >>> tester.download(0x8000, bytes(10000),  # doctest: +SKIP
            ...                 progress=lambda done, total: print(done, total))
        """
        payload = as_bytes(data)
        start = time.monotonic()
        kw["raise_negative"] = True
        with self._operation():
            block = self._transport_block(self.request_download(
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
        return TransferResult(len(payload), blocks, block, time.monotonic() - start)

    def upload(self, address, size, progress=None, address_len=4, size_len=4, data_format=0,
               **kw):
        """35 / 36 ... / 37: RequestUpload of *size* bytes at *address*;
        returns the bytes. progress(done_bytes, total_bytes) after each
        block."""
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
