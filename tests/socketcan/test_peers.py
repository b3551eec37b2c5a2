# SPDX-License-Identifier: MIT
"""Further peers on the real Linux CAN stack: the kernel ECU's long answer
(5000 bytes: the escape first frame on classic CAN, and CAN FD) to the tool
and to the Python package; every CAN FD frame length; can-utils' isotprecv
and isotpsend standing in for the ECU, with their own block size, STmin and
padding; isotpdump reading our frames; and the kernel ECU's extended
addressing checked with can-utils, ready for the matrix's extended rows."""

import collections
import subprocess

import can
import pytest

import canbus
import conftest
import isotp_ecu
import oxel
from programs import Program

Peer = collections.namedtuple("Peer", "fixture fd")
LINKS = {"classic": Peer("classic_iface", False), "fd": Peer("fd_iface", True)}


def hex_of(data):
    return " ".join("%02X" % b for b in data)


@pytest.mark.parametrize("peer", ["tool", "python"])
@pytest.mark.parametrize("link_name", list(LINKS))
def test_a_5000_byte_answer_arrives_whole(request, start_ecu, tmp_path, peer, link_name):
    link = LINKS[link_name]
    iface = request.getfixturevalue(link.fixture)
    start_ecu(iface, isotp_ecu.Config(fd=link.fd))
    want = b"\x62\x20\x00" + isotp_ecu.long_answer()
    if peer == "tool":
        out = tmp_path / "answers.txt"
        r = conftest.run_tool(["--bus", "socketcan:" + iface, "--max-bytes", "8", "--out", str(out)]
                              + (["--fd"] if link.fd else []) + ["request", "22", "20", "00"])
        assert r.returncode == 0, r.stdout + r.stderr
        assert "OK: positive response, 5003 bytes" in r.stdout
        assert bytes.fromhex(out.read_text()) == want
    else:
        bus = can.Bus(interface="socketcan", channel=iface, fd=link.fd)
        try:
            # vcan has no bit timing: with block size 0 the kernel puts all
            # 715 classic frames into python-can's socket at once, more than
            # its default receive buffer (212992 bytes, about 300 frames)
            # holds. A block size paces them, as a real bus's speed does.
            with oxel.Tester(bus, 0x7E0, 0x7E8, fd=link.fd, block_size=8,
                             **conftest.PYTHON_LIMITS) as tester:
                assert tester.read_data_by_identifier(0x2000) == isotp_ecu.long_answer()
        finally:
            bus.shutdown()


@pytest.mark.parametrize("frame_len", canbus.FD_LENGTHS)
def test_every_can_fd_frame_length(fd_iface, start_ecu, tmp_path, frame_len):
    """The kernel ECU sends frames of tx_dl bytes, we send --dlen: 300 bytes
    each way, no frame longer than asked, first frames exactly that long."""
    start_ecu(fd_iface, isotp_ecu.Config(fd=True, tx_dl=frame_len))
    data = bytes(range(256)) + bytes(44)
    script = tmp_path / "s.txt"
    script.write_text("2E F1 A1 %s\nexpect 6E F1 A1\n22 F1 A1\nexpect 62 F1 A1 %s\n"
                      % (data.hex(), data.hex()))
    with canbus.Sniffer(fd_iface) as sniffer:
        r = conftest.run_tool(["--bus", "socketcan:" + fd_iface, "--fd", "--dlen", str(frame_len),
                               "--max-bytes", "8", "script", str(script)])
        frames = sniffer.collect()
    assert r.returncode == 0, r.stdout + r.stderr
    assert all(len(f.data) <= frame_len and f.fd for f in frames), frames
    first_frames = [f for f in frames if f.pci() == canbus.FF]
    assert sorted(f.id for f in first_frames) == [0x7E0, 0x7E8]
    assert all(len(f.data) == frame_len for f in first_frames), first_frames


def isotp_tool_args(link):
    # Padding both ways and checked, as the kernel ECU of the matrix does.
    return ["-p", "CC:CC", "-P", "l"] + (["-L", "72:64:1"] if link.fd else [])


@pytest.mark.parametrize("link_name", list(LINKS))
def test_isotprecv_and_isotpsend_as_the_ecu(request, tmp_path, link_name):
    """A request and an answer segmented both ways between the tool and
    can-utils: isotprecv takes our request under its block size 4 and
    STmin 5 ms, isotpsend sends the answer under our flow control."""
    link = LINKS[link_name]
    iface = request.getfixturevalue(link.fixture)
    data = bytes((i * 13) & 0xFF for i in range(150 if not link.fd else 900))
    probe = lambda: canbus.send_frame(iface, 0x7E0, b"\x02\x3E\x80" + b"\xCC" * 5, link.fd)
    # stdbuf: isotprecv's lines through a pipe would wait in its buffer.
    with Program(["stdbuf", "-oL", "isotprecv", "-s", "7E8", "-d", "7E0", "-b", "4", "-m", "05",
                  "-l"] + isotp_tool_args(link) + [iface]) as receiver:
        # Listening once the probe comes through.
        receiver.wait_line(lambda line: line.strip() == "3E 80", poke=probe)
        out = tmp_path / "answers.txt"
        script = tmp_path / "s.txt"
        script.write_text("2E F1 A2 %s\n22 F1 A2\n" % data.hex())
        args = ["--bus", "socketcan:" + iface, "--max-bytes", "8", "--out", str(out)] \
            + (["--fd"] if link.fd else []) + ["script", str(script)]
        with Program([conftest.TOOL] + conftest.TOOL_LIMITS + args) as tester:
            got = receiver.wait_line(lambda line: line.startswith("2E F1 A2"))
            assert got.strip() == hex_of(b"\x2E\xF1\xA2" + data)
            answer(iface, link, b"\x6E\xF1\xA2")
            receiver.wait_line(lambda line: line.strip() == "22 F1 A2")
            answer(iface, link, b"\x62\xF1\xA2" + data)
            assert tester.proc.wait(conftest.DEADLINE_S) == 0, tester.stop()
    answers = [bytes.fromhex(line) for line in out.read_text().splitlines()]
    assert answers == [b"\x6E\xF1\xA2", b"\x62\xF1\xA2" + data]


def answer(iface, link, message):
    r = subprocess.run(["isotpsend", "-s", "7E8", "-d", "7E0"] + isotp_tool_args(link)
                                + [iface], input=hex_of(message), text=True,
                                capture_output=True, timeout=conftest.DEADLINE_S)
    assert r.returncode == 0, r.stderr


def test_isotpdump_reads_our_session(classic_iface, start_ecu):
    start_ecu(classic_iface, isotp_ecu.Config(bs=2))
    with Program(["isotpdump", "-s", "7E0", "-d", "7E8", classic_iface]) as dump:
        # 3E 80 is not answered: a probe that leaves the ECU alone.
        dump.wait_line(lambda line: "3E 80" in line.upper(),
                       poke=lambda: canbus.send_frame(classic_iface, 0x7E0, b"\x02\x3E\x80"))
        r = conftest.run_tool(["--bus", "socketcan:" + classic_iface, "request", "2E", "F1", "A3"]
                              + ["%02X" % i for i in range(30)])
        assert r.returncode == 0, r.stdout + r.stderr
        dump.wait_line(lambda line: "7E8" in line and "[SF]" in line)  # the answer 6E F1 A3
        lines = dump.stop()
    ours = [line for line in lines if " 7E0 " in line]
    kinds = [k for line in ours for k in ("[FF]", "[CF]", "[FC]") if k in line]
    # FF, then blocks of two consecutive frames, each after the ECU's FC
    # (shown on 7E8); 33 bytes: FF with 6, CFs with 7: 4 CFs.
    assert kinds.count("[FF]") == 1 and kinds.count("[CF]") == 4, ours
    assert sum("[FC]" in line for line in lines if " 7E8 " in line) == 2, lines


def test_the_kernel_ecu_speaks_extended_addressing(classic_iface, start_ecu):
    """The ECU's extended addressing options, as the matrix's extended rows
    will set them: 0x10 in front of the tester's frames, 0xF1 in front of
    the ECU's; can-utils is the tester here."""
    start_ecu(classic_iface, isotp_ecu.Config(ext_address=0xF1, rx_ext_address=0x10))
    ext = ["-x", "10:F1", "-p", "CC:CC"]
    send = lambda: subprocess.run(
        ["isotpsend", "-s", "7E0", "-d", "7E8"] + ext + [classic_iface], input="22 F1 90",
        text=True, capture_output=True, timeout=conftest.DEADLINE_S)
    with canbus.Sniffer(classic_iface) as sniffer:
        with Program(["isotprecv", "-s", "7E0", "-d", "7E8"] + ext + [classic_iface]) as receiver:
            got = receiver.wait_line(lambda line: line.strip() != "", poke=send, poke_every_s=1.0)
        frames = sniffer.collect()
    assert got.strip() == hex_of(b"\x62\xF1\x90" + isotp_ecu.VIN)
    assert {f.data[0] for f in frames if f.id == 0x7E0} == {0x10}, frames
    assert {f.data[0] for f in frames if f.id == 0x7E8} == {0xF1}, frames
    assert any(f.id == 0x7E8 and f.pci(1) == canbus.FF for f in frames), frames
