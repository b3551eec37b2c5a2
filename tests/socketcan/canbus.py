# SPDX-License-Identifier: MIT
"""Raw SocketCAN for the suites: a sniffer that keeps every frame on the
tester's and the ECU's identifiers with the kernel's receive stamp, a frame
writer, and the ISO-TP reading of what it saw (blocks, padding, gaps)."""

import os
import select
import socket
import statistics
import struct
import time

SOL_CAN_RAW = 101
CAN_RAW_FILTER = 1
CAN_RAW_FD_FRAMES = 5
SO_RCVBUFFORCE = 33
SCM_TIMESTAMP = 29  # SO_TIMESTAMP
CAN_EFF_FLAG = 0x80000000
CAN_SFF_MASK = 0x7FF

#: The identifier of the sniffer's end marker: after it, every frame sent
#: before it has been taken.
MARKER_ID = 0x7FF
FD_LENGTHS = (8, 12, 16, 20, 24, 32, 48, 64)

SF, FF, CF, FC = 0, 1, 2, 3


class Frame:
    __slots__ = ("t", "id", "data", "fd")

    def __init__(self, t, can_id, data, fd):
        self.t, self.id, self.data, self.fd = t, can_id, data, fd

    def pci(self, offset=0):
        return self.data[offset] >> 4 if len(self.data) > offset else None

    def __repr__(self):
        return "%.6f %03X#%s%s" % (self.t, self.id, "#" if self.fd else "", self.data.hex().upper())


def open_raw(iface, fd=False):
    s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    if fd:
        s.setsockopt(SOL_CAN_RAW, CAN_RAW_FD_FRAMES, 1)
    s.bind((iface,))
    return s


def send_frame(iface, can_id, data, fd=False):
    """One frame (classic, or CAN FD with bit rate switch), from a socket of
    its own."""
    with open_raw(iface, fd) as s:
        if fd:
            s.send(struct.pack("=IBB2x64s", can_id, len(data), 0x01, bytes(data)))
        else:
            s.send(struct.pack("=IB3x8s", can_id, len(data), bytes(data)))


class Sniffer:
    """Every frame on `ids` from the moment it is made (the socket is bound
    before any exchange starts, so nothing is missed)."""

    def __init__(self, iface, ids=(0x7E0, 0x7E8)):
        self.iface = iface
        self._sock = open_raw(iface, fd=True)
        try:
            self._sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
        except OSError:
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self._sock.setsockopt(socket.SOL_SOCKET, SCM_TIMESTAMP, 1)
        filters = b"".join(struct.pack("=II", i, CAN_SFF_MASK | CAN_EFF_FLAG)
                           for i in tuple(ids) + (MARKER_ID,))
        self._sock.setsockopt(SOL_CAN_RAW, CAN_RAW_FILTER, filters)
        self.frames = []

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def collect(self, timeout_s=30.0):
        """The frames seen so far: sends the end marker and reads up to it."""
        send_frame(self.iface, MARKER_ID, b"\x00")
        deadline = time.monotonic() + timeout_s
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("the sniffer on %s never saw its end marker" % self.iface)
            ready, _, _ = select.select([self._sock], [], [], left)
            if not ready:
                continue
            frame = self._read()
            if frame.id == MARKER_ID:
                return self.frames
            self.frames.append(frame)

    def wait_for(self, predicate, timeout_s=60.0):
        """Reads frames as they come until one satisfies predicate; that one."""
        deadline = time.monotonic() + timeout_s
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no such frame on %s within %g s; last: %r"
                                     % (self.iface, timeout_s, self.frames[-5:]))
            ready, _, _ = select.select([self._sock], [], [], left)
            if ready:
                frame = self._read()
                self.frames.append(frame)
                if predicate(frame):
                    return frame

    def _read(self):
        raw, ancdata, _, _ = self._sock.recvmsg(72, 64)
        stamp = time.time()
        for level, kind, value in ancdata:
            if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMP:
                seconds, micros = struct.unpack("=qq", value[:16])
                stamp = seconds + micros / 1e6
        can_id, length = struct.unpack_from("=IB", raw)
        return Frame(stamp, can_id & 0x1FFFFFFF, bytes(raw[8:8 + length]), len(raw) == 72)


def exists(iface):
    return os.path.isdir("/sys/class/net/%s" % iface)


def mtu(iface):
    with open("/sys/class/net/%s/mtu" % iface) as f:
        return int(f.read())


# -- the ISO-TP reading of a capture ------------------------------------------


def consecutive_blocks(frames, sender, receiver, offset=0):
    """The number of consecutive frames `sender` sent after each flow control
    (clear to send) of `receiver`, for every segmented message in the
    capture, in order."""
    blocks = []
    counting = False
    for f in frames:
        kind = f.pci(offset)
        if f.id == receiver and kind == FC and (f.data[offset] & 0x0F) == 0:
            blocks.append(0)
            counting = True
        elif f.id == sender and kind == CF and counting:
            blocks[-1] += 1
        elif f.id == sender and kind in (SF, FF):
            counting = False
    return blocks


def gaps_ms(frames, sender, offset=0):
    """The gaps between consecutive frames of `sender` that follow one
    another within a block (a flow control between them breaks the run)."""
    gaps, last = [], None
    for f in frames:
        if f.id == sender and f.pci(offset) == CF:
            if last is not None:
                gaps.append((f.t - last) * 1000.0)
            last = f.t
        elif f.id != sender and f.pci(offset) == FC:
            last = None
    return gaps


def median_ms(values):
    return "%.2f" % statistics.median(values) if values else "-"


def used_length(f, offset=0):
    """The bytes of a frame that its PCI says carry something."""
    kind, pci = f.pci(offset), f.data[offset:]
    if kind == SF:
        n = pci[0] & 0x0F
        return offset + (2 + pci[1] if n == 0 and len(pci) > 1 else 1 + n)
    if kind == FC:
        return offset + 3
    return len(f.data)  # first and consecutive frames: judged by the message's length


def shortest_frame(length, fd):
    """The frame length that holds `length` bytes with no padding."""
    if not fd:
        return length
    return next(n for n in (0, 1, 2, 3, 4, 5, 6, 7) + FD_LENGTHS if n >= length)
