# SPDX-License-Identifier: MIT
"""The conformance bench of oxeltool (``oxeltool conform``) against an ECU
on a python-can bus::

    import can, oxel.conform
    report = oxel.conform.run(can.Bus(interface="virtual", channel="ecu"), 0x7E0, 0x7E8,
                              only=["isotp.tx", "uds.p2"])
    for case in report.failed:
        print(case.id, case.clause, case.reason)

The suite is the tool's, not a copy: run() starts ``oxeltool conform`` on a
Unix socket (``--bus unix:PATH``) and bridges that socket to *bus*, frame by
frame, each frame from the bus with its time stamp, so that the tool's
timing verdicts see the bus and not the bridge. The verdicts come back from
the tool's JSON. The tool is found through $OXEL_TOOL, then PATH
(``oxeltool``).
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Sequence

if TYPE_CHECKING:  # pragma: no cover - for the annotations only
    import can
    from can.bus import BusABC

__all__ = ["Case", "Report", "run", "find_tool"]


class Case:
    """One case's verdict: *id* ("isotp.rx.wrong-sn"), *clause* (the ISO
    section it checks), *verdict* ("pass", "fail" or "n/a"), *reason*, the
    *steps* the bench took, *timer* (it waits out an ISO timer) and the
    *evidence* frames (dicts of t, dir, id, hex)."""

    def __init__(self, record: Dict[str, Any]) -> None:
        self.id: str = record["id"]
        self.clause: str = record["clause"]
        self.verdict: str = record["verdict"]
        self.reason: str = record["reason"]
        self.steps: List[str] = list(record["steps"])
        self.timer: bool = bool(record["timer"])
        self.evidence: List[Dict[str, Any]] = list(record["evidence"])

    def __repr__(self) -> str:
        return "Case(%r, %r%s)" % (self.id, self.verdict, ", %r" % self.reason if self.reason else "")


class Report:
    """The outcome of a run: *cases* in the order they ran, *returncode* of
    the tool (0 every case passed or was not applicable, 1 one failed),
    *output* (what it printed) and *data* (its whole JSON report)."""

    def __init__(self, returncode: int, output: str, data: Optional[Dict[str, Any]]) -> None:
        self.returncode = returncode
        self.output = output
        self.data = data
        records = data["conformance"]["cases"] if data else []
        self.cases: List[Case] = [Case(r) for r in records]

    def verdicts(self) -> Dict[str, str]:
        """{case id: verdict}"""
        return {c.id: c.verdict for c in self.cases}

    def _with(self, verdict: str) -> List[Case]:
        return [c for c in self.cases if c.verdict == verdict]

    @property
    def passed(self) -> List[Case]:
        return self._with("pass")

    @property
    def failed(self) -> List[Case]:
        return self._with("fail")

    @property
    def not_applicable(self) -> List[Case]:
        return self._with("n/a")


def find_tool() -> str:
    """The oxeltool binary: $OXEL_TOOL, else oxeltool on PATH."""
    tool = os.environ.get("OXEL_TOOL") or shutil.which("oxeltool")
    if not tool:
        raise FileNotFoundError("oxeltool not found: set OXEL_TOOL or put it on PATH")
    return tool


def _line_of(msg: "can.Message") -> bytes:
    """A frame of the bus as the tool reads it, stamped in time.monotonic()
    seconds (python-can stamps with time.time())."""
    stamp = msg.timestamp - time.time() + time.monotonic() if msg.timestamp else time.monotonic()
    stamp = max(stamp, 0.0)
    ident = ("%08X" if msg.is_extended_id else "%03X") % msg.arbitration_id
    sep = "##%X" % (1 if msg.bitrate_switch else 0) if msg.is_fd else "#"
    return ("(%d.%06d) bus %s%s%s\n" % (int(stamp), int(stamp * 1e6) % 1000000, ident, sep,
                                         bytes(msg.data).hex().upper())).encode()


def _message_of(line: str) -> "Optional[can.Message]":
    """A line of the tool as a python-can message; None for another line."""
    import can
    words = line.split()
    if len(words) < 3 or "#" not in words[2]:
        return None
    ident, _, data = words[2].partition("#")
    fd = data.startswith("#")
    flags = 0
    if fd:
        flags, data = int(data[1], 16), data[2:]
    try:
        return can.Message(arbitration_id=int(ident, 16), is_extended_id=len(ident) == 8,
                           data=bytes.fromhex(data), is_fd=fd, bitrate_switch=bool(flags & 1))
    except ValueError:
        return None


class _Bridge:
    """The tool's socket and the bus, frame by frame both ways, on two
    threads that stop() joins."""

    def __init__(self, bus: "BusABC", conn: socket.socket) -> None:
        self._bus = bus
        self._conn = conn
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._to_bus, name="oxel-conform-tx", daemon=True),
                         threading.Thread(target=self._from_bus, name="oxel-conform-rx", daemon=True)]
        for t in self._threads:
            t.start()

    def _to_bus(self) -> None:
        with self._conn.makefile("r", encoding="ascii", errors="replace") as lines:
            for line in lines:
                msg = _message_of(line)
                if msg is not None:
                    try:
                        self._bus.send(msg)
                    except Exception:  # noqa: B902 - a frame the bus refuses is lost, as on CAN
                        pass
                if self._stop.is_set():
                    return

    def _from_bus(self) -> None:
        while not self._stop.is_set():
            msg = self._bus.recv(0.02)
            if msg is None or msg.is_error_frame or msg.is_remote_frame:
                continue
            try:
                self._conn.sendall(_line_of(msg))
            except OSError:
                return

    def stop(self) -> None:
        self._stop.set()
        try:
            self._conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        for t in self._threads:
            t.join()
        self._conn.close()


def run(bus: "BusABC", tx_id: int = 0x7E0, rx_id: int = 0x7E8, *, fd: bool = False,
        only: Optional[Iterable[str]] = None, options: Sequence[str] = (),
        tool: Optional[str] = None, timeout_s: float = 600.0) -> Report:
    """Runs the bench against the ECU that takes requests on *tx_id* and
    answers on *rx_id* on *bus* (fd=True: CAN FD frames). *only* names cases
    or groups of them ("isotp.rx", "uds.p2"); *options* are further
    arguments of ``oxeltool conform`` (``--functional 7DF``,
    ``--long-request "22 F1 90"``, ``--pending-request ...``, ``--s3 2000``,
    ``--key-command PROG``, ``--junit FILE``, ``-o PAGE`` ...). The bus is
    read by the bench while it runs: nothing else may read this bus object.
    Raises TimeoutError when the tool has not finished after *timeout_s*."""
    tool = tool or find_tool()
    with tempfile.TemporaryDirectory(prefix="oxel-conform-") as folder:
        path = os.path.join(folder, "bus.sock")
        result = os.path.join(folder, "conform.json")
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            server.bind(path)
            server.listen(1)
            args = [tool, "conform", "--bus", "unix:" + path, "--tx-id", "%X" % tx_id,
                    "--rx-id", "%X" % rx_id, "--json", result]
            if fd:
                args.append("--fd")
            if only:
                args += ["--only", ",".join(only)]
            args += list(options)
            with open(os.path.join(folder, "out"), "w+") as out:
                proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
                bridge = None
                try:
                    server.settimeout(30)
                    try:
                        conn, _ = server.accept()
                        bridge = _Bridge(bus, conn)
                    except socket.timeout:
                        pass  # the tool failed before it connected: its output says why
                    proc.wait(timeout=timeout_s)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    raise TimeoutError("oxeltool conform did not finish within %s s" % timeout_s)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    if bridge is not None:
                        bridge.stop()
                out.seek(0)
                output = out.read()
        finally:
            server.close()
        data = None
        if os.path.exists(result):
            with open(result, encoding="utf-8") as f:
                data = json.load(f)
        return Report(proc.returncode, output, data)
