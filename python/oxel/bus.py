# SPDX-License-Identifier: MIT
"""The glue to python-can: one receive path per bus, shared by every tester,
functional group and simulated ECU that uses the same bus object, and the
conversion between can.Message and the library's frames."""

import errno
import logging
import os
import threading
import time
import weakref
from typing import Dict

import can

from .native import check_id

log = logging.getLogger("oxel")


def is_extended(can_id, extended_id):
    """29-bit when asked for, or by default when the id needs it."""
    if extended_id is None:
        return can_id > 0x7FF
    if not extended_id and can_id > 0x7FF:
        raise ValueError("CAN identifier 0x%X does not fit in 11 bits" % can_id)
    return bool(extended_id)


class Port(can.Listener):
    """Fans the frames of one bus out to the receivers registered for an
    (arbitration id, extended) pair. Reads the bus through a can.Notifier:
    the caller's, or one of its own."""

    def __init__(self, bus, notifier=None):
        self.bus = bus
        self._lock = threading.Lock()
        # (id, extended) -> tuple of receivers; written under _lock, read
        # without it: a tuple is replaced whole, never changed in place.
        self._routes = {}
        self._users = 0  # guarded by _ports_lock
        self._own_notifier = notifier is None
        if notifier is None:
            self.notifier = can.Notifier(bus, [self], timeout=0.02)
        else:
            self.notifier = notifier
            notifier.add_listener(self)

    def add_route(self, can_id, extended, receiver):
        with self._lock:
            key = (can_id, extended)
            self._routes[key] = self._routes.get(key, ()) + (receiver,)

    def remove_route(self, can_id, extended, receiver):
        with self._lock:
            key = (can_id, extended)
            rest = tuple(r for r in self._routes.get(key, ()) if r is not receiver)
            if rest:
                self._routes[key] = rest
            else:
                self._routes.pop(key, None)

    def on_message_received(self, msg):
        if msg.is_error_frame or msg.is_remote_frame:
            return
        receivers = self._routes.get((msg.arbitration_id, msg.is_extended_id))
        if not receivers:
            return
        for receiver in receivers:
            try:
                receiver(msg)
            except Exception:  # a receiver must not end the bus's reader
                log.exception("receiver of 0x%X failed", msg.arbitration_id)

    def on_error(self, exc):
        log.error("reading the bus failed, no more frames will be received: %s", exc)

    def stop(self):
        pass  # the Notifier calls it; the port's life is _release's


_ports: Dict[int, Port] = {}  # id(bus) -> Port; guarded by _ports_lock
_ports_lock = threading.Lock()


def _forget_the_parents_ports():
    """In a forked child: the parent's ports read the bus on threads this
    process does not have; a tester made here gets a port of its own."""
    global _ports_lock
    _ports_lock = threading.Lock()
    _ports.clear()


os.register_at_fork(after_in_child=_forget_the_parents_ports)


def acquire_port(bus, notifier=None):
    """The port of a bus, created on first use (with *notifier*, or a
    Notifier of its own)."""
    if not isinstance(bus, can.BusABC):
        raise TypeError("bus must be a python-can bus (can.BusABC), not %s" % type(bus).__name__)
    with _ports_lock:
        port = _ports.get(id(bus))
        if port is None:
            port = _ports[id(bus)] = Port(bus, notifier)
        port._users += 1
        return port


def release_port(port):
    """Drops one use; the last stops the port's own Notifier (or leaves the
    caller's Notifier without the port)."""
    with _ports_lock:
        port._users -= 1
        if port._users > 0:
            return
        del _ports[id(port.bus)]
    if port._own_notifier:
        port.notifier.stop(timeout=5)
    else:
        port.notifier.remove_listener(port)


def weak_receiver(method):
    """A receiver for add_route that calls the bound *method* while its
    object lives, so that the route table does not keep a dropped tester or
    ECU alive; afterwards it does nothing."""
    ref = weakref.WeakMethod(method)

    def receive(msg):
        bound = ref()
        if bound is not None:
            bound(msg)
    return receive


class FrameWriter:
    """Writes frames of the library's form (id, data) to a bus as
    can.Message, classic or CAN FD with bit rate switch. A frame the bus
    refuses because its transmit queue is full (ENOBUFS: python-can's
    socketcan bus raises at once) is tried again until send_timeout_s; the
    bus's exception for a frame it still refuses then ends the send, and
    the request's SendError carries it as its cause."""

    #: The pause between two tries while the transmit queue is full: about
    #: one classic frame's time at 1 Mbit/s.
    QUEUE_RETRY_S = 0.0001

    def __init__(self, bus, fd, bitrate_switch, extended_id, send_timeout_s):
        self.bus = bus
        self.fd = bool(fd)
        self.brs = bool(fd and bitrate_switch)
        self.extended_id = extended_id
        self.send_timeout_s = send_timeout_s

    def message(self, can_id, data):
        return can.Message(arbitration_id=can_id, is_extended_id=is_extended(can_id, self.extended_id),
                           data=data, is_fd=self.fd, bitrate_switch=self.brs, check=False)

    def send(self, can_id, data):
        message = self.message(can_id, data)
        deadline = time.monotonic() + (self.send_timeout_s or 0)
        while True:
            try:
                self.bus.send(message, timeout=self.send_timeout_s)
                return
            except can.CanError as exc:
                if _queue_full(exc) and time.monotonic() < deadline:
                    time.sleep(self.QUEUE_RETRY_S)
                    continue
                raise

    def send_frames(self, frames):
        """The transmit function of an instance: every frame of one step."""
        for frame in frames:
            self.send(frame.id, frame.data)


def _queue_full(exc):
    return getattr(exc, "error_code", None) in (errno.ENOBUFS, errno.EAGAIN)


def frame_type_of(msg):
    """The library's type byte of a received message: 1 for CAN FD."""
    return 1 if msg.is_fd else 0


__all__ = ["Port", "acquire_port", "release_port", "FrameWriter", "is_extended", "check_id",
           "frame_type_of", "weak_receiver"]
