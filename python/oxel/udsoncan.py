# SPDX-License-Identifier: MIT
"""udsoncan's ``Client`` over an oxel :class:`~oxel.Tester`: a connection
(udsoncan's ``BaseConnection``) that carries each request through the
library, with its pacing, keep-alive and cancel::

    import udsoncan.client, oxel, oxel.udsoncan
    tester = oxel.Tester(bus, 0x7E0, 0x7E8)
    with udsoncan.client.Client(oxel.udsoncan.Connection(tester)) as client:
        client.change_session(3)

udsoncan is not a dependency of oxel: this module imports it, so it needs
udsoncan (1.25 or later) on the path; ``import oxel`` alone does not.

How a request travels: ``send`` hands the message to the tester, which runs
the exchange in the library on a thread of the connection; ``wait_frame``
returns what the library brings back: the answer, or each response-pending
answer (7F xx 78) as it arrives, so that udsoncan's own P2* logic runs. A
request whose sub-function has the suppress bit (0x80) is sent with the
library's suppress flag and brings nothing back. udsoncan keeps its timing:
``client.config['p2_timeout']``, ``['p2_star_timeout']`` and
``['request_timeout']`` are measured by udsoncan while the library waits up
to *library_timeout_ms* (P2 and P2* of the library, 65535 ms by default) so
that it never ends an exchange before udsoncan does; a request udsoncan has
given up on is cancelled by the next one (or close()).
"""

import logging
import queue
import threading
from typing import Any, Callable, Dict, Optional

try:
    from udsoncan.connections import BaseConnection  # type: ignore[import]
    from udsoncan.exceptions import TimeoutException  # type: ignore[import]
except ImportError as exc:  # pragma: no cover - depends on the machine
    raise ImportError("oxel.udsoncan needs the udsoncan package (pip install udsoncan): %s"
                      % exc) from exc

from .errors import CancelledError, OxelError, RequestTimeoutError
from .services import suppresses_positive_answer
from .tester import Tester

log = logging.getLogger("oxel")


class _QueuedConnection(BaseConnection):
    """What both connections share: each request runs on a thread of the
    connection, and wait_frame takes what that thread puts in the queue (an
    answer, a pending answer, or the exception of a failed send)."""

    _thread_name = "oxel-udsoncan"

    def __init__(self, name: str):
        BaseConnection.__init__(self, name)
        self._rx: "queue.Queue[Any]" = queue.Queue()  # answers and pending answers for wait_frame
        self._opened = False
        self._exchange: Optional[threading.Thread] = None  # the thread running the last request

    def is_open(self) -> bool:
        return self._opened

    def __exit__(self, *exc):
        self.close()

    def empty_rxqueue(self) -> None:
        self._end_exchange()
        while True:
            try:
                self._rx.get_nowait()
            except queue.Empty:
                return

    def specific_send(self, payload: bytes, timeout: Optional[float] = None) -> None:
        self._end_exchange()
        message = bytes(payload)
        if not message:
            raise ValueError("an empty message has no service")
        self._exchange = threading.Thread(target=self._run, args=(message,), daemon=True,
                                          name=self._thread_name)
        self._exchange.start()

    def specific_wait_frame(self, timeout: Optional[float] = None) -> Optional[bytes]:
        if not self._opened:
            raise RuntimeError("the connection is not open")
        try:
            item = self._rx.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutException("no answer within %.3f s" % (timeout or 0)) from None
        except BaseException:  # Ctrl-C: end the exchange in the library too
            self._interrupt()
            raise
        if isinstance(item, BaseException):
            raise item
        return item

    def _run(self, message):
        raise NotImplementedError

    def _end_exchange(self):
        """Ends the exchange of the last request before the next one starts."""
        raise NotImplementedError

    def _interrupt(self):
        """Called when wait_frame is interrupted (Ctrl-C)."""
        self._end_exchange()


class Connection(_QueuedConnection):
    """udsoncan's connection over *tester*. The tester stays the caller's:
    close() ends a running exchange but does not close the tester."""

    def __init__(self, tester: Tester, name: Optional[str] = None,
                 library_timeout_ms: int = 0xFFFF):
        if not isinstance(tester, Tester):
            raise TypeError("tester must be an oxel.Tester, not %s" % type(tester).__name__)
        _QueuedConnection.__init__(self, name or "oxel 0x%X/0x%X" % (tester.tx_id, tester.rx_id))
        self.tester = tester
        self.library_timeout_ms = library_timeout_ms
        self._chained_pending: Optional[Callable[[int], Any]] = None

    # -- BaseConnection ----------------------------------------------------------

    def open(self) -> "Connection":
        self._chained_pending = self.tester.on_pending
        self.tester.on_pending = self._on_pending
        self._opened = True
        return self

    def close(self) -> None:
        if not self._opened:
            return
        self._end_exchange()
        self.tester.on_pending = self._chained_pending
        self._opened = False

    # -- the exchange ------------------------------------------------------------

    def _run(self, message):
        suppress = suppresses_positive_answer(message)
        try:
            rsp = self.tester.request(message[0], message[1:], suppress=suppress,
                                      raise_negative=False, timeout_ms=self.library_timeout_ms,
                                      pending_timeout_ms=self.library_timeout_ms)
        except (RequestTimeoutError, CancelledError):
            return  # udsoncan's own timeout says it, or a new request took over
        except OxelError as exc:  # a failed send: wait_frame raises it
            self._rx.put(exc)
            return
        if rsp is not None:
            self._rx.put(rsp.payload)

    def _on_pending(self, service):
        self._rx.put(bytes([0x7F, service, 0x78]))
        if self._chained_pending is not None:
            self._chained_pending(service)

    def _end_exchange(self):
        exchange, self._exchange = self._exchange, None
        if exchange is not None and exchange.is_alive():
            self.tester.cancel()
            exchange.join(5)


class FunctionalConnection(_QueuedConnection):
    """udsoncan's connection over an oxel FunctionalGroup: each request goes
    out once on the functional identifier; wait_frame returns the ECUs'
    answers one by one (udsoncan's Client takes the first, further
    ``conn.wait_frame()`` calls the others); ``answers`` maps each
    answering ECU to its last answer."""

    _thread_name = "oxel-udsoncan-functional"

    def __init__(self, group, name: Optional[str] = None):
        _QueuedConnection.__init__(self, name or "oxel functional 0x%X" % group.functional_id)
        self.group = group
        self.answers: Dict[Any, bytes] = {}

    def open(self) -> "FunctionalConnection":
        self._opened = True
        return self

    def close(self) -> None:
        self._end_exchange()
        self._opened = False

    def _run(self, message):
        try:
            answers = self.group.request(message[0], message[1:])
        except OxelError as exc:
            self._rx.put(exc)
            return
        self.answers = {}
        for name, rsp in answers.items():
            self.answers[name] = rsp.payload
            self._rx.put(rsp.payload)

    def _end_exchange(self):
        # A functional request ends on its own deadline: wait for it.
        exchange, self._exchange = self._exchange, None
        if exchange is not None:
            exchange.join(10)

    def _interrupt(self):
        pass  # the group's request ends by its own deadline or Ctrl-C handler
