# SPDX-License-Identifier: MIT
"""The real bus's faults, through oxeltool's SocketCAN bus and, where
python-can meets the same fault, the Python package on its socketcan
interface. Each ends with a clear error and a stated exit status, and
nothing is lost: what the tester reports as done is exactly what reached
the ECU, and a frame it could not send is never reported as sent.

The fault interface is taken down and throttled here and set back after
each case. A slow bus is a tbf queue on the vcan: one frame of room
(txqueuelen 1 and a tbf limit of one 16-byte frame) drained at 100 kbit/s."""

import can
import pytest

import canbus
import conftest
import isotp_ecu
import oxel
from programs import Program

IMAGE_SIZE, BLOCK_DATA = 20000, 2048


def record(case, peer, status, message):
    conftest.FAULT_ROWS.append(dict(case=case, peer=peer, status=status, message=message))


def error_line(output):
    """The tool's closing error line (standard error's 'oxeltool: ...')."""
    return next((line for line in reversed(output.splitlines()) if line.startswith("oxeltool: ")),
                "")


@pytest.fixture
def slow_queue(fault_iface):
    """throttle(rate): the interface's transmit queue holds one frame and
    drains at `rate`; set back afterwards."""
    with open("/sys/class/net/%s/tx_queue_len" % fault_iface) as f:
        queue_len = f.read().strip()

    def throttle(rate):
        conftest.ip("link", "set", fault_iface, "txqueuelen", "1")
        conftest.tc("qdisc", "replace", "dev", fault_iface, "root", "tbf", "rate", rate, "burst",
                    "16", "limit", "16")

    yield throttle
    conftest.tc("qdisc", "del", "dev", fault_iface, "root", check=False)
    conftest.ip("link", "set", fault_iface, "txqueuelen", queue_len)


def queue_drops(iface):
    out = conftest.tc("-s", "qdisc", "show", "dev", iface).stdout
    return int(out.split("dropped ")[1].split(",")[0])


def test_the_interface_going_down_during_a_download(fault_iface, start_ecu, tmp_path):
    """The ECU's flow control (STmin 20 ms) keeps block 3 on the bus for
    about 6 s; the interface goes down once its first frame is out."""
    ecu = start_ecu(fault_iface, isotp_ecu.Config(bs=8, stmin=20))
    image = bytes((i * 131 + 17) & 0xFF for i in range(IMAGE_SIZE))
    path = tmp_path / "image.bin"
    path.write_bytes(image)
    with canbus.Sniffer(fault_iface) as sniffer:
        tool = Program([conftest.TOOL] + conftest.TOOL_LIMITS
                       + ["--bus", "socketcan:" + fault_iface, "download", str(path)])
        try:
            sniffer.wait_for(lambda f: f.id == 0x7E0 and f.pci() == canbus.FF
                             and f.data[2:4] == b"\x36\x03")
            conftest.ip("link", "set", fault_iface, "down")
            status = tool.proc.wait(conftest.DEADLINE_S)
        finally:
            output = "\n".join(tool.stop())
            conftest.ip("link", "set", fault_iface, "up")
    record("interface down during a download", "tool", status, error_line(output))
    assert status == 69, output
    assert ("download: stopped at block 3; the ECU confirmed 4096 of 20000 bytes from "
            "0x00000000") in output
    assert "socketcan:%s: cannot" % fault_iface in error_line(output)
    assert "the interface is down (Network is down)" in error_line(output)
    requests, memory, _ = ecu.snapshot()
    assert [r[:2] for r in requests] == [b"\x34\x00", b"\x36\x01", b"\x36\x02"]
    assert memory == image[:2 * BLOCK_DATA]


@pytest.mark.parametrize("peer", ["tool", "python"])
def test_a_full_transmit_queue_is_waited_out(fault_iface, start_ecu, slow_queue, peer):
    """A 4003-byte request sent at once (block size 0, STmin 0) into a
    queue of one frame: the frames refused (ENOBUFS) are sent again until
    the queue takes them; the ECU gets every byte."""
    slow_queue("100kbit")
    ecu = start_ecu(fault_iface, isotp_ecu.Config())
    data = bytes((i * 7) & 0xFF for i in range(4000))
    if peer == "tool":
        r = conftest.run_tool(["--bus", "socketcan:" + fault_iface, "--max-bytes", "8", "request",
                               "2E", "F1", "A4", data.hex()])
        assert r.returncode == 0, r.stdout + r.stderr
        status = r.returncode
    else:
        bus = can.Bus(interface="socketcan", channel=fault_iface)
        try:
            with oxel.Tester(bus, 0x7E0, 0x7E8, **conftest.PYTHON_LIMITS) as tester:
                tester.write_data_by_identifier(0xF1A4, data)
        finally:
            bus.shutdown()
        status = "no exception"
    drops = queue_drops(fault_iface)
    record("a queue of one frame and a 4003-byte burst", peer, status,
           "positive answer; %d frames refused by the full queue were sent again" % drops)
    assert drops > 0, "the queue never ran full: the case did not happen"
    requests, _, errors = ecu.snapshot()
    assert requests == [b"\x2E\xF1\xA4" + data] and errors == []


@pytest.mark.parametrize("peer", ["tool", "python"])
def test_a_transmit_queue_that_never_drains(fault_iface, slow_queue, peer):
    """A bus where frames cannot leave (no node acknowledges them): the
    queue takes one frame, the next waits for room and gives up after the
    sender's limit (1 s) with the reason."""
    slow_queue("8bit")  # one 16-byte frame takes 16 s
    if peer == "tool":
        r = conftest.run_tool(["--bus", "socketcan:" + fault_iface, "script", "-"],
                              input="3E 80\n3E 80\n3E 80\n")
        status, message = r.returncode, error_line(r.stderr)
        assert status == 69, r.stdout + r.stderr
        assert message == ("oxeltool: socketcan:%s: the transmit queue stayed full for 1000 ms (No "
                           "buffer space available; is another node on the bus to acknowledge "
                           "frames?)" % fault_iface), r.stderr
        assert r.stdout.count("send fail") == 1, r.stdout
    else:
        bus = can.Bus(interface="socketcan", channel=fault_iface)
        try:
            with oxel.Tester(bus, 0x7E0, 0x7E8) as tester:
                with pytest.raises(oxel.SendError) as caught:
                    for _ in range(3):
                        tester.send_tester_present(suppress=True)
        finally:
            bus.shutdown()
        status, message = "SendError", str(caught.value)
        assert "the bus refused a frame (Failed to transmit: No buffer space available" in message
    record("a transmit queue that never drains", peer, status, message)


def test_an_interface_that_does_not_exist():
    r = conftest.run_tool(["--bus", "socketcan:oxelnone9", "request", "22", "F1", "90"])
    record("an interface that does not exist", "tool", r.returncode, r.stderr.strip())
    assert r.returncode == 69
    assert r.stderr == "oxeltool: socketcan:oxelnone9: no such interface (No such device)\n"
    assert r.stdout == ""


@pytest.mark.parametrize("peer", ["tool", "python"])
def test_a_classic_interface_asked_for_can_fd(classic_iface, peer):
    """MTU 16: no CAN FD frame can go out; nothing reaches the bus."""
    with canbus.Sniffer(classic_iface) as sniffer:
        if peer == "tool":
            r = conftest.run_tool(["--bus", "socketcan:" + classic_iface, "--fd", "request", "22",
                                   "F1", "90"])
            status, message = r.returncode, r.stderr.strip()
            assert status == 69
            assert message == ("oxeltool: socketcan:%s: not a CAN FD interface (MTU 16, CAN FD "
                               "needs 72: set it up with 'fd on', a vcan with 'mtu 72')"
                               % classic_iface)
        else:
            bus = can.Bus(interface="socketcan", channel=classic_iface, fd=True)
            try:
                with oxel.Tester(bus, 0x7E0, 0x7E8, fd=True) as tester:
                    with pytest.raises(oxel.SendError) as caught:
                        tester.read_data_by_identifier(0xF190)
            finally:
                bus.shutdown()
            status, message = "SendError", str(caught.value)
            assert "the bus refused a frame (Failed to transmit: Invalid argument" in message
        assert sniffer.collect() == []
    record("a classic interface (MTU 16) asked for CAN FD", peer, status, message)
