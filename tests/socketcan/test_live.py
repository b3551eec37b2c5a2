# SPDX-License-Identifier: MIT
"""The live path: `candump -L IFACE | oxeltool decode -` and `... | oxeltool
check -` beside a session print each exchange and each violation while
candump still runs, not when its output ends. The kernel ECU answers after
120 ms, later than the 50 ms P2 that check assumes without a session
control answer: every exchange is a P2 violation."""

import signal
import subprocess

import pytest

import canbus
import conftest
import isotp_ecu
from programs import Program

SESSION = [("22 F1 90", "<- 62 F1 90 4F 58 45 4C"), ("10 03", "<- 50 03 00 32 01 F4"),
           ("22 F1 90", "<- 62 F1 90 4F 58 45 4C")]


@pytest.fixture
def live(classic_iface):
    """Starts `candump -L | oxeltool <command> -`; the pipe's two ends are
    returned, candump to stop, the tool to read."""
    started = []

    def start(command):
        candump = subprocess.Popen(["candump", "-L", classic_iface], stdout=subprocess.PIPE)
        tool = Program([conftest.TOOL, command, "-"], stdin=candump.stdout)
        candump.stdout.close()  # the tool holds the pipe's read end
        started.append((candump, tool))
        return candump, tool

    yield start
    for candump, tool in started:
        candump.kill()
        candump.wait()
        tool.stop()


def test_decode_and_check_report_each_exchange_as_it_happens(classic_iface, start_ecu, live):
    start_ecu(classic_iface, isotp_ecu.Config(delay_ms=120))
    dump_decode, decode = live("decode")
    dump_check, check = live("check")
    # Both read the bus once a probe (3E 00, answered) comes through them.
    poke = lambda: canbus.send_frame(classic_iface, 0x7E0, b"\x02\x3E\x00" + b"\xCC" * 5)
    decode.wait_line(lambda line: "<- 7E 00" in line, poke=poke, poke_every_s=1.0)
    check.wait_line(lambda line: " 3E 00: P2: limit 50.000 ms" in line, poke=poke,
                    poke_every_s=1.0)

    for request, answer in SESSION:
        r = conftest.run_tool(["--bus", "socketcan:" + classic_iface, "request"] + request.split())
        assert r.returncode == 0, r.stdout + r.stderr
        # Printed while candump still runs: the exchange as it happened.
        decode.wait_line(lambda line: answer in line and "ms after the request" in line)
        violation = check.wait_line(lambda line: (" %s: P2: limit 50.000 ms, measured " % request)
                                    in line)
        assert "(the answer came late)" in violation
        assert dump_decode.poll() is None and dump_check.poll() is None

    # candump ends (Ctrl-C): both finish their summary and say how it went.
    for dump, tool, want in ((dump_decode, decode, 0), (dump_check, check, 1)):
        dump.send_signal(signal.SIGINT)
        dump.wait(conftest.DEADLINE_S)
        assert tool.proc.wait(conftest.DEADLINE_S) == want, tool.stop()
    check_lines = check.stop()
    assert any(line.startswith("check: ") and "timing violations: P2 " in line
               for line in check_lines), check_lines
    assert "oxeltool: check: the ECU broke a timing rule" in check_lines[-1]
