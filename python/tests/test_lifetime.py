# SPDX-License-Identifier: MIT
"""Ctrl-C and the life of testers: a SIGINT ends a request that waits in the
library at once (in the main thread, and with the request on another
thread), and testers, groups and instances that are dropped without close()
give their library instance back."""

import os
import subprocess
import sys
import textwrap
import tracemalloc

import pytest

import oxel
import oxel.native

HERE = os.path.dirname(os.path.abspath(__file__))

# A subprocess, so that the SIGINT reaches a main thread that is not
# pytest's. The ECU stays silent (or answers 7F 22 78 for 2 s) while P2 / P2*
# are 30 s and 60 s: only a cancel ends the request soon.
INTERRUPTED = textwrap.dedent("""
    import os, signal, sys, threading, time
    import can, oxel, oxel.sim
    channel, mode, ecu_kind = sys.argv[1:4]
    settings = dict(silent=True) if ecu_kind == "silent" else dict(
        pending_count=40, pending_interval_ms=50)
    ecu = oxel.sim.SimulatedEcu(can.Bus(interface="virtual", channel=channel), 0x7E0, 0x7E8,
                                functional_id=0x7DF, **settings)
    tester = oxel.Tester(can.Bus(interface="virtual", channel=channel), 0x7E0, 0x7E8,
                         timeout_ms=30000, pending_timeout_ms=60000)
    signalled = []

    def interrupt():
        assert ecu.wait_for_requests(1, 10)
        signalled.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    outcome = []
    finished = threading.Event()

    group = oxel.FunctionalGroup(can.Bus(interface="virtual", channel=channel), 0x7DF,
                                 {"engine": (0x7E0, 0x7E8)}, timeout_ms=30000,
                                 pending_timeout_ms=60000)

    def run():
        try:
            if mode == "group":
                group.request(0x22, b"\\xF1\\x90")
            else:
                tester.request(0x22, b"\\xF1\\x90")
        except BaseException as exc:
            outcome.append((type(exc).__name__, time.monotonic()))
        finally:
            finished.set()

    if mode in ("main", "group"):
        run()
    else:
        # An event rather than join(): a join() that Ctrl-C interrupts may
        # report the thread ended before it has.
        try:
            threading.Thread(target=run).start()
            finished.wait()
        except KeyboardInterrupt:
            outcome.append(("main:KeyboardInterrupt", time.monotonic()))
            finished.wait(10)
    for name, when in outcome:
        print("%s %.3f" % (name, when - signalled[0]))
    ecu.configure(silent=False)
    print(tester.read_data_by_identifier(0xF190, codec="ascii"))
""")


@pytest.mark.parametrize("ecu_kind", ["silent", "pending"])
@pytest.mark.parametrize("mode,expected", [
    ("main", ["KeyboardInterrupt"]),
    ("group", ["KeyboardInterrupt"]),
    ("thread", ["main:KeyboardInterrupt", "CancelledError"]),
])
def test_ctrl_c_ends_a_waiting_request_at_once(channel, mode, expected, ecu_kind):
    proc = subprocess.run([sys.executable, "-c", INTERRUPTED, channel, mode, ecu_kind],
                          capture_output=True, text=True, timeout=25,
                          cwd=os.path.dirname(HERE), env=dict(os.environ, PYTHONPATH=os.path.dirname(HERE)))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.split("\n")
    outcomes = [line.split() for line in lines[:len(expected)]]
    assert sorted(name for name, _ in outcomes) == sorted(expected), proc.stdout
    # Within 100 ms on an idle machine; a generous bound here, far below P2.
    assert all(float(delay) < 1.0 for _, delay in outcomes), proc.stdout
    # The library's request was cancelled: the next one runs normally.
    # (The group's members ended too: the script's exit would wait for them.)
    assert lines[len(expected)] == "OXELSIMECU0000001", proc.stdout + proc.stderr


def _tester(nodes, bus):
    return oxel.Tester(bus, 0x7E0, 0x7E8)


def _group(nodes, bus):
    return oxel.FunctionalGroup(bus, 0x7DF, {"engine": (0x7E0, 0x7E8)}, timeout_ms=200)


def _instance(nodes, bus):
    return oxel.native.Instance(transmit=lambda frames: None)


@pytest.mark.parametrize("make", [_tester, _group, _instance], ids=["tester", "group", "instance"])
def test_dropped_without_close_gives_the_instance_back(nodes, make):
    nodes.ecu(functional_id=0x7DF)
    bus = nodes.bus()
    # Keeps the bus's reader across the loop, as a script's other tester would.
    keeper = oxel.Tester(bus, 0x7E1, 0x7E9)
    tracemalloc.start()
    try:
        for i in range(1000):
            node = make(nodes, bus)  # the one before is dropped here
            if i % 250 == 0 and not isinstance(node, oxel.native.Instance):
                answer = node.request(0x22, b"\xF1\x90")
                assert (answer["engine"] if isinstance(answer, dict) else answer).positive
            if i == 200:
                settled = tracemalloc.get_traced_memory()[0]
        grown = tracemalloc.get_traced_memory()[0] - settled
    finally:
        tracemalloc.stop()
    del node
    keeper.close()
    assert grown < 200_000, "%d bytes more after 800 more" % grown


def test_the_librarys_err_line_stays_off_standard_output():
    # The first OXEL_Init prints "[ERR] The log file open failed!" when
    # /oxel.log is absent; the package keeps it off the host's output.
    code = "import oxel.native as n; n.Instance().close(); print('done')"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, cwd=os.path.dirname(HERE))
    assert proc.stdout == "done\n", proc.stdout + proc.stderr
