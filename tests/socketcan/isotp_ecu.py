#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A UDS test ECU on the kernel's ISO-TP socket (CAN_ISOTP).

The kernel does the transport: segmentation, our flow control, its block
size and STmin, padding, CAN FD frame lengths and extended addressing are
socket options here, so what the tester under test meets is Linux's own
ISO-TP, not a second copy of ours. The ECU answers a few services:

  10 xx                    50 xx 00 32 01 F4
  11 xx                    51 xx
  3E 00 / 3E 80            7E 00 / nothing
  22 F1 90                 62 F1 90 and the VIN
  22 20 00                 62 20 00 and 5000 bytes (i * 7 + 3) & 0xFF
  22 <did>                 62 <did> and what 2E last stored, else 7F 22 31
  2E <did> <data>          6E <did> (stored)
  34 <dfi> <alfi> <a> <s>  74 20 <maxNumberOfBlockLength> (memory cleared)
  36 <n> <data>            76 <n> (appended; a repeated counter is not)
  37                       77 <CRC-32 of the bytes, 4 bytes big-endian>
  anything else            7F <sid> 11

Run it on its own against a tester:  isotp_ecu.py vcan0 --bs 8 --stmin 5
"""

import argparse
import errno
import os
import select
import socket
import struct
import sys
import threading
import time
import zlib

SOL_CAN_ISOTP = 106  # SOL_CAN_BASE + CAN_ISOTP
CAN_ISOTP_OPTS = 1
CAN_ISOTP_RECV_FC = 2
CAN_ISOTP_LL_OPTS = 5

FLAG_EXTEND_ADDR = 0x0002
FLAG_TX_PADDING = 0x0004
FLAG_RX_PADDING = 0x0008
FLAG_CHK_PAD_LEN = 0x0010
FLAG_RX_EXT_ADDR = 0x0200
FLAG_WAIT_TX_DONE = 0x0400

CAN_MTU, CANFD_MTU = 16, 72
CANFD_BRS = 0x01
FRAME_TXTIME_ZERO = 0xFFFFFFFF  # no pause of the kernel's own between frames

VIN = b"OXELKERNELECU0001"
LONG_DID, LONG_SIZE = 0x2000, 5000
MAX_BLOCK_LENGTH = 0x0802  # 2050: a 36 block of 2048 data bytes


def long_answer():
    return bytes((i * 7 + 3) & 0xFF for i in range(LONG_SIZE))


class Config:
    """The kernel socket's options: what the ECU asks in its flow control
    (block size, the raw STmin byte), padding on both paths (with the
    length of our padded frames checked), CAN FD with tx_dl bytes a frame,
    and extended addressing (ext_address on our frames, rx_ext_address on
    its own when they differ)."""

    def __init__(self, bs=0, stmin=0, padding=True, fd=False, tx_dl=None, ext_address=None,
                 rx_ext_address=None, delay_ms=0):
        self.bs, self.stmin, self.padding, self.fd = bs, stmin, padding, fd
        self.tx_dl = tx_dl if tx_dl is not None else (64 if fd else 8)
        self.ext_address, self.rx_ext_address = ext_address, rx_ext_address
        self.delay_ms = delay_ms

    def __repr__(self):
        return "Config(%s)" % ", ".join("%s=%r" % kv for kv in sorted(vars(self).items()))

    def flags(self):
        flags = FLAG_WAIT_TX_DONE
        if self.padding:
            flags |= FLAG_TX_PADDING | FLAG_RX_PADDING | FLAG_CHK_PAD_LEN
        if self.ext_address is not None:
            flags |= FLAG_EXTEND_ADDR
            if self.rx_ext_address is not None:
                flags |= FLAG_RX_EXT_ADDR
        return flags

    def apply(self, sock):
        ext = self.ext_address or 0
        rx_ext = self.rx_ext_address if self.rx_ext_address is not None else ext
        sock.setsockopt(SOL_CAN_ISOTP, CAN_ISOTP_OPTS,
                        struct.pack("=IIBBBB", self.flags(), FRAME_TXTIME_ZERO, ext, 0xCC, 0xCC,
                                    rx_ext))
        sock.setsockopt(SOL_CAN_ISOTP, CAN_ISOTP_RECV_FC,
                        struct.pack("=BBB", self.bs, self.stmin, 0))
        if self.fd:
            sock.setsockopt(SOL_CAN_ISOTP, CAN_ISOTP_LL_OPTS,
                            struct.pack("=BBB", CANFD_MTU, self.tx_dl, CANFD_BRS))


class Ecu:
    """The ECU on one interface, answering requests on rx_id with answers on
    tx_id, on a thread of its own from start() to stop(). Every request it
    took is in `requests`, the bytes of the last download in `memory`."""

    def __init__(self, iface, config=None, rx_id=0x7E0, tx_id=0x7E8):
        self.iface, self.config = iface, config or Config()
        self.rx_id, self.tx_id = rx_id, tx_id
        self.requests = []  # guarded by _lock
        self.memory = bytearray()  # guarded by _lock
        self.errors = []  # guarded by _lock: send and receive errors, as "op: reason"
        self._stored = {}  # the thread's alone
        self._counter = None  # the thread's alone: the last 36 counter taken
        self._lock = threading.Lock()
        self._request_seen = threading.Condition(self._lock)
        self._wake_r, self._wake_w = os.pipe()
        self._sock = socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_ISOTP)
        try:
            self.config.apply(self._sock)
            self._sock.bind((iface, rx_id, tx_id))
        except OSError:
            self.close()
            raise
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._serve, name="isotp-ecu", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._thread is not None:
            os.write(self._wake_w, b"x")
            self._thread.join()
            self._thread = None
        self.close()

    def close(self):
        for fd in (self._wake_r, self._wake_w):
            try:
                os.close(fd)
            except OSError:
                pass
        self._wake_r = self._wake_w = -1
        self._sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def wait_requests(self, count, timeout_s=30.0):
        """Waits until `count` requests came; False at the deadline."""
        with self._request_seen:
            return self._request_seen.wait_for(lambda: len(self.requests) >= count, timeout_s)

    def snapshot(self):
        with self._lock:
            return list(self.requests), bytes(self.memory), list(self.errors)

    def _serve(self):
        while True:
            ready, _, _ = select.select([self._sock, self._wake_r], [], [])
            if self._wake_r in ready:
                return
            try:
                request = self._sock.recv(1 << 17)
            except OSError as e:
                # A reception the kernel gave up (a lost frame, a timeout,
                # the interface went down): said, and the next one is taken.
                self._note_error("recv", e)
                if not self._wait_or_stop(0.01):
                    return
                continue
            with self._request_seen:
                self.requests.append(request)
                self._request_seen.notify_all()
            answer = self.answer(request)
            if answer is None:
                continue
            if self.config.delay_ms and not self._wait_or_stop(self.config.delay_ms / 1000.0):
                return
            if not self._send(answer):
                return

    def _send(self, answer):
        """Sends one answer; a full transmit queue (the tester's frames fill
        it on a throttled interface) is waited out for up to a second.
        False when stopped meanwhile."""
        deadline = time.monotonic() + 1.0
        while True:
            try:
                self._sock.send(answer)
                return True
            except OSError as e:
                if e.errno in (errno.ENOBUFS, errno.EAGAIN) and time.monotonic() < deadline:
                    if not self._wait_or_stop(0.0002):
                        return False
                    continue
                self._note_error("send", e)
                return True

    def _wait_or_stop(self, seconds):
        ready, _, _ = select.select([self._wake_r], [], [], seconds)
        return not ready

    def _note_error(self, op, error):
        with self._lock:
            self.errors.append("%s: %s" % (op, os.strerror(error.errno) if error.errno else error))

    def answer(self, request):
        """The answer to one request, None for none (3E 80)."""
        if not request:
            return None
        sid, rest = request[0], request[1:]
        handler = {0x10: self._session, 0x11: self._reset, 0x3E: self._tester_present,
                   0x22: self._read, 0x2E: self._write, 0x34: self._request_download,
                   0x36: self._transfer, 0x37: self._exit}.get(sid)
        answer = handler(rest) if handler else None
        if answer is False:
            return None
        return answer if answer is not None else bytes([0x7F, sid, 0x11 if not handler else 0x13])

    @staticmethod
    def _session(rest):
        return bytes([0x50, rest[0], 0x00, 0x32, 0x01, 0xF4]) if len(rest) == 1 else None

    @staticmethod
    def _reset(rest):
        return bytes([0x51, rest[0]]) if len(rest) == 1 else None

    @staticmethod
    def _tester_present(rest):
        if rest == b"\x80":
            return False
        return b"\x7E\x00" if rest == b"\x00" else None

    def _read(self, rest):
        if len(rest) != 2:
            return None
        did = int.from_bytes(rest, "big")
        if did == 0xF190:
            return b"\x62" + rest + VIN
        if did == LONG_DID:
            return b"\x62" + rest + long_answer()
        if did in self._stored:
            return b"\x62" + rest + self._stored[did]
        return bytes([0x7F, 0x22, 0x31])

    def _write(self, rest):
        if len(rest) < 3:
            return None
        self._stored[int.from_bytes(rest[:2], "big")] = bytes(rest[2:])
        return b"\x6E" + rest[:2]

    def _request_download(self, rest):
        if len(rest) < 2:
            return None
        with self._lock:
            self.memory = bytearray()
        self._counter = 0
        return b"\x74\x20" + MAX_BLOCK_LENGTH.to_bytes(2, "big")

    def _transfer(self, rest):
        if not rest or self._counter is None:
            return bytes([0x7F, 0x36, 0x24])
        if rest[0] != self._counter:  # a repeated block is answered, not stored twice
            self._counter = rest[0]
            with self._lock:
                self.memory += rest[1:]
        return bytes([0x76, rest[0]])

    def _exit(self, _rest):
        self._counter = None
        with self._lock:
            crc = zlib.crc32(self.memory)
        return b"\x77" + crc.to_bytes(4, "big")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("iface")
    parser.add_argument("--rx-id", type=lambda s: int(s, 16), default=0x7E0)
    parser.add_argument("--tx-id", type=lambda s: int(s, 16), default=0x7E8)
    parser.add_argument("--bs", type=int, default=0, help="block size of its flow control")
    parser.add_argument("--stmin", type=lambda s: int(s, 0), default=0,
                        help="STmin byte of its flow control (0xF1-0xF9: 100-900 us)")
    parser.add_argument("--no-padding", action="store_true")
    parser.add_argument("--fd", action="store_true", help="CAN FD frames (a CAN FD interface)")
    parser.add_argument("--tx-dl", type=int, help="data bytes a frame with --fd (default 64)")
    parser.add_argument("--ext-address", type=lambda s: int(s, 16))
    parser.add_argument("--rx-ext-address", type=lambda s: int(s, 16))
    parser.add_argument("--delay-ms", type=int, default=0, help="wait before each answer")
    a = parser.parse_args(argv)
    config = Config(bs=a.bs, stmin=a.stmin, padding=not a.no_padding, fd=a.fd, tx_dl=a.tx_dl,
                    ext_address=a.ext_address, rx_ext_address=a.rx_ext_address,
                    delay_ms=a.delay_ms)
    with Ecu(a.iface, config, a.rx_id, a.tx_id) as ecu:
        print("isotp_ecu: %s %03X/%03X %r; Ctrl-C ends it" % (a.iface, a.rx_id, a.tx_id, config),
              flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass
        requests, _, errors = ecu.snapshot()
        print("isotp_ecu: %d requests, %d errors %s" % (len(requests), len(errors), errors))
    return 0


if __name__ == "__main__":
    sys.exit(main())
