# SPDX-License-Identifier: MIT
"""Fixtures of the SocketCAN suites: the interfaces, the built tool and
library, the kernel ISO-TP ECU, and the matrix table printed at the end.

The interfaces are named by $OXEL_VCAN (classic, MTU 16; default vcan0),
$OXEL_VCANFD (CAN FD, MTU 72; vcan1) and $OXEL_VCAN_FAULT (classic, taken
down and throttled by the fault cases; vcan2); scripts/socketcan/guest.sh
makes them. $OXEL_BUILD is the release build (default build/release). A
missing interface, or a kernel without the ISO-TP socket, skips the tests
that need it with the reason."""

import os
import socket
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.abspath(os.environ.get("OXEL_BUILD", os.path.join(ROOT, "build", "release")))
TOOL = os.path.join(BUILD, "tools", "oxeltool")
LIBRARY = os.path.join(BUILD, "libUDS", "liboxel.so.20231025")

os.environ.setdefault("OXEL_LIBRARY", LIBRARY)
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, HERE)

import canbus  # noqa: E402
import isotp_ecu  # noqa: E402

CLASSIC = os.environ.get("OXEL_VCAN", "vcan0")
FD = os.environ.get("OXEL_VCANFD", "vcan1")
FAULT = os.environ.get("OXEL_VCAN_FAULT", "vcan2")

#: Every run of a tool or a peer program ends within this, or fails.
DEADLINE_S = 120


def _isotp_missing():
    try:
        socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_ISOTP).close()
    except (AttributeError, OSError) as e:
        return "no CAN ISO-TP socket on this kernel (%s); scripts/test-socketcan.sh runs these " \
               "tests in a VM of Debian's kernel" % e
    return None


_MISSING = _isotp_missing()


def pytest_collection_modifyitems(config, items):
    if _MISSING:
        for item in items:
            item.add_marker(pytest.mark.skip(reason=_MISSING))


def _interface(name, mtu):
    if not canbus.exists(name):
        pytest.skip("no interface %s (ip link add dev %s type vcan; ip link set %s mtu %d up)"
                    % (name, name, name, mtu))
    if canbus.mtu(name) != mtu:
        pytest.skip("%s has MTU %d, these tests need %d" % (name, canbus.mtu(name), mtu))
    return name


@pytest.fixture
def classic_iface():
    return _interface(CLASSIC, 16)


@pytest.fixture
def fd_iface():
    return _interface(FD, 72)


@pytest.fixture
def fault_iface():
    if os.geteuid() != 0:
        pytest.skip("the fault cases change the interface: they need root")
    return _interface(FAULT, 16)


#: Time limits of the tester, generous: a VM under load must not turn a slow
#: answer or flow control frame into a failure (none of the cases is about them).
TOOL_LIMITS = ["--p2", "10000", "--fc-timeout", "5000"]
PYTHON_LIMITS = dict(timeout_ms=10000, fc_timeout_ms=5000)


def run_tool(args, **kwargs):
    """oxeltool with TOOL_LIMITS and args, its output and status; never
    longer than DEADLINE_S."""
    assert os.access(TOOL, os.X_OK), "no oxeltool at %s (build the release preset)" % TOOL
    return subprocess.run([TOOL] + TOOL_LIMITS + list(args), capture_output=True, text=True,
                          timeout=DEADLINE_S, **kwargs)


@pytest.fixture
def start_ecu():
    """start_ecu(iface, config) -> a running isotp_ecu.Ecu, stopped afterwards."""
    started = []

    def start(iface, config=None, **kwargs):
        ecu = isotp_ecu.Ecu(iface, config, **kwargs).start()
        started.append(ecu)
        return ecu

    yield start
    for ecu in started:
        ecu.stop()


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, timeout=DEADLINE_S)


def tc(*args, check=True):
    return subprocess.run(["tc"] + list(args), check=check, capture_output=True, text=True,
                          timeout=DEADLINE_S)


# -- the matrix table ----------------------------------------------------------

#: One row per matrix cell run: dicts with the columns of MATRIX_COLUMNS.
MATRIX_ROWS = []
MATRIX_COLUMNS = ("peer", "link", "addressing", "BS", "STmin", "padding", "result", "request",
                  "answer", "ECU FCs", "our CF gap ms", "ECU CF gap ms")


#: One row per fault case run: the tester's exit status (or exception) and message.
FAULT_ROWS = []
FAULT_COLUMNS = ("case", "peer", "status", "message")


def _table(write, title, columns, records):
    rows = [[str(r.get(c, "")) for c in columns] for r in records]
    widths = [max(len(c), *(len(r[i]) for r in rows)) for i, c in enumerate(columns)]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    write("")
    write(title)
    write(line(columns))
    write("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        write(line(r))


def pytest_terminal_summary(terminalreporter):
    write = terminalreporter.write_line
    if MATRIX_ROWS:
        _table(write, "Interop matrix against the kernel's ISO-TP (request, answer: bytes of the "
               "segmented messages; gaps: medians of the kernel's receive stamps)",
               MATRIX_COLUMNS, MATRIX_ROWS)
        passed = sum(1 for r in MATRIX_ROWS if r["result"] == "pass")
        write("interop matrix: %d of %d cells passed" % (passed, len(MATRIX_ROWS)))
    if FAULT_ROWS:
        _table(write, "Fault cases of the SocketCAN bus (status: the tool's exit status, or what "
               "the Python package raised)", FAULT_COLUMNS, FAULT_ROWS)
