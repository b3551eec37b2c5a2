# SPDX-License-Identifier: MIT
"""Ctrl-C and the life of testers: a SIGINT ends a request that waits in the
library at once (in the main thread, and with the request on another
thread), testers, groups and instances that are dropped without close()
give their library instance back, a forked child makes requests of its own,
and a Ctrl-C during the interpreter's exit lets the release finish."""

import os
import signal
import subprocess
import sys
import textwrap
import tracemalloc

import pytest

import oxel
import oxel.native

HERE = os.path.dirname(os.path.abspath(__file__))

# A subprocess, so that the SIGINT reaches a main thread that is not
# pytest's. The ECU stays silent (or answers 7F 22 78 for 2 s, or never sends
# flow control for a 100-byte request) while P2 / P2* and the flow control
# timeout are 30 s and 60 s: only a cancel ends the request soon.
INTERRUPTED = textwrap.dedent("""
    import os, signal, sys, threading, time
    import can, oxel, oxel.sim
    channel, mode, ecu_kind = sys.argv[1:4]
    settings = {"silent": dict(silent=True), "sending": dict(send_flow_control=False),
                "pending": dict(pending_count=40, pending_interval_ms=50)}[ecu_kind]
    ecu = oxel.sim.SimulatedEcu(can.Bus(interface="virtual", channel=channel), 0x7E0, 0x7E8,
                                functional_id=0x7DF, **settings)
    tester = oxel.Tester(can.Bus(interface="virtual", channel=channel), 0x7E0, 0x7E8,
                         timeout_ms=30000, pending_timeout_ms=60000, fc_timeout_ms=30000)
    signalled = []
    first_frame = threading.Event()
    watcher = can.Notifier(can.Bus(interface="virtual", channel=channel), [
        lambda msg: msg.arbitration_id == 0x7E0 and msg.data[0] >> 4 == 1 and first_frame.set()])

    def interrupt():
        if ecu_kind == "sending":
            assert first_frame.wait(10)  # the request waits for flow control
        else:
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
            elif ecu_kind == "sending":
                tester.request(0x2E, b"\\x01\\x00" + bytes(98))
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


@pytest.mark.parametrize("mode,expected,ecu_kind", [
    pytest.param(mode, expected, ecu_kind, id="%s-%s" % (mode, ecu_kind)) for mode, expected in [
        ("main", ["KeyboardInterrupt"]),
        ("group", ["KeyboardInterrupt"]),
        ("thread", ["main:KeyboardInterrupt", "CancelledError"]),
    ] for ecu_kind in ("silent", "pending", "sending")
    if (mode, ecu_kind) != ("group", "sending")  # a functional request is one single frame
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


# A parent that made one main-thread request (tester_present() sends one 3E)
# forks: the child's own testers work in its main thread and in pools of the
# fork start method, the parent's are closed there (their threads are the
# parent's) and say so, and the parent's own tester goes on.
FORKED = textwrap.dedent("""
    import multiprocessing, os, sys, uuid
    import can, oxel, oxel.sim

    def read_vin(_=None):
        channel = "forked-" + uuid.uuid4().hex
        with oxel.sim.SimulatedEcu(can.Bus(interface="virtual", channel=channel), 0x7E0,
                                   0x7E8), \\
             oxel.Tester(can.Bus(interface="virtual", channel=channel), 0x7E0, 0x7E8) as tester:
            return tester.read_data_by_identifier(0xF190, codec="ascii")

    how, channel = sys.argv[1:3]
    ecu = oxel.sim.SimulatedEcu(can.Bus(interface="virtual", channel=channel), 0x7E0, 0x7E8)
    tester = oxel.Tester(can.Bus(interface="virtual", channel=channel), 0x7E0, 0x7E8)
    tester.tester_present()
    if how == "fork":
        pid = os.fork()
        if pid == 0:
            print("child", read_vin())
            try:
                tester.read_data_by_identifier(0xF190)
            except oxel.ClosedError as exc:
                print("inherited:", exc)
            sys.stdout.flush()
            sys.exit(0)  # a normal exit, which must not touch the parent's testers
        print("child exit", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    else:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            print("pool", pool.map(read_vin, range(2)))
    print("parent", tester.read_data_by_identifier(0xF190, codec="ascii"))
""")


@pytest.mark.parametrize("how,expected", [
    ("fork", ["child OXELSIMECU0000001",
              "inherited: the tester was made before this process was forked; it belongs to"
              " the parent: make a new one in this process",
              "child exit 0", "parent OXELSIMECU0000001"]),
    ("pool", ["pool ['OXELSIMECU0000001', 'OXELSIMECU0000001']", "parent OXELSIMECU0000001"]),
])
def test_a_forked_child_makes_requests_of_its_own(channel, how, expected):
    # A session of its own, so that a child that hangs is ended with it.
    proc = subprocess.Popen([sys.executable, "-c", FORKED, how, channel], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=os.path.dirname(HERE),
                            env=dict(os.environ, PYTHONPATH=os.path.dirname(HERE)),
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
    assert (proc.returncode, out.splitlines()) == (0, expected), err


# The interpreter exits while a request of another thread is inside the
# transmit function (a bus whose send stalls), so that releasing the tester
# at exit waits for it; Ctrl-C comes once the release has begun.
CTRL_C_AT_EXIT = textwrap.dedent("""
    import logging, os, signal, sys, threading, time
    import can, can.interfaces.virtual, oxel

    presses = int(sys.argv[2])
    entered, go_on, noted = threading.Event(), threading.Event(), threading.Event()

    class StallingBus(can.interfaces.virtual.VirtualBus):
        def send(self, msg, timeout=None):
            entered.set()
            go_on.wait(30)

    class Noted(logging.Handler):
        def emit(self, record):
            if "Ctrl-C during exit" in record.getMessage():
                noted.set()

    logging.basicConfig(format="%(message)s")
    logging.getLogger("oxel").addHandler(Noted())
    tester = oxel.Tester(StallingBus(channel=sys.argv[1]), 0x7E0, 0x7E8, send_timeout_s=30)

    def request():
        try:
            tester.request(0x3E, b"\\x00")
        except oxel.OxelError:
            pass  # ended by the release at exit

    threading.Thread(target=request, daemon=True).start()
    assert entered.wait(10)
    handler = signal.getsignal(signal.SIGINT)

    def interrupt_during_exit():
        # Until the exit's release has begun: it holds Ctrl-C off by then
        # (before that change, the release is stuck in the stalled send).
        deadline = time.monotonic() + 5
        while signal.getsignal(signal.SIGINT) is handler and time.monotonic() < deadline:
            time.sleep(0.005)
        for _ in range(presses):
            noted.clear()
            os.kill(os.getpid(), signal.SIGINT)
            noted.wait(5)
        go_on.set()

    threading.Thread(target=interrupt_during_exit, daemon=True).start()
""")


@pytest.mark.parametrize("presses,status", [(1, 0), (2, 130)])
def test_ctrl_c_during_exit_lets_the_release_finish(channel, presses, status):
    proc = subprocess.run([sys.executable, "-c", CTRL_C_AT_EXIT, channel, str(presses)],
                          capture_output=True, text=True, timeout=60, cwd=os.path.dirname(HERE),
                          env=dict(os.environ, PYTHONPATH=os.path.dirname(HERE)))
    assert proc.returncode == status, proc.stderr
    assert "Traceback" not in proc.stderr and "Exception ignored" not in proc.stderr, proc.stderr
    assert "Ctrl-C during exit: oxel releases the library first" in proc.stderr
