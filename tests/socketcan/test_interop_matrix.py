# SPDX-License-Identifier: MIT
"""The interop matrix: liboxel against the kernel's ISO-TP socket on vcan,
through oxeltool's SocketCAN bus and through the Python package on
python-can's socketcan interface.

Every cell writes a data identifier with a segmented request (the kernel
ECU's flow control sets our block size and STmin) and reads it back as a
segmented answer (ours sets the kernel's), with the same block size, STmin
and padding on both sides. A cell passes when both exchanges end positive
with the exact bytes and the frames on the bus keep the rules both sides
were given: the consecutive frames of each block no more than the block
size (and exactly it but for the last block), padded frames of 8 bytes or
more, unpadded ones as short as their content. The gaps between
consecutive frames are shown in the table, not judged: under emulation the
receive stamps jitter.

Addressing is an axis of its own: normal, extended (the ECU's address in
front of our frames, ours in front of its) and mixed (one address extension
both ways), each the kernel socket's own extended addressing."""

import collections

import can
import pytest

import canbus
import conftest
import isotp_ecu
import oxel

DID = 0xF1A0
Link = collections.namedtuple("Link", "fixture fd frame_len payload_len")
LINKS = {
    # 203 bytes: 29 consecutive frames, four blocks of 8 and a short one.
    "classic": Link("classic_iface", False, 8, 203),
    # 1500 bytes: 24 consecutive frames of 63 bytes.
    "fd": Link("fd_iface", True, 64, 1500),
}
BLOCK_SIZES = (0, 1, 8)
STMINS = {"0": 0x00, "5ms": 0x05, "300us": 0xF3}  # 0xF3: 300 us as ISO 15765-2 reads it
PADDINGS = {"on": True, "off": False}

# How each side is told the addressing, and where the PCI byte sits. The
# kernel ECU's ext_address is the first byte of every frame it sends (the
# tester's address), rx_ext_address the one it takes ours with (its own);
# test_peers checks both with can-utils. The block, padding and length
# checks read the frames from pci_offset on.
Addressing = collections.namedtuple("Addressing", "ecu tool python pci_offset")
ADDRESSING = {
    "normal": Addressing(ecu={}, tool=[], python={}, pci_offset=0),
    "extended": Addressing(ecu=dict(ext_address=0xF1, rx_ext_address=0x10),
                           tool=["--addressing", "extended", "--ta", "10", "--sa", "F1"],
                           python=dict(addressing="extended", target_address=0x10,
                                       source_address=0xF1), pci_offset=1),
    "mixed": Addressing(ecu=dict(ext_address=0x3A),
                        tool=["--addressing", "mixed", "--ae", "3A"],
                        python=dict(addressing="mixed", address_extension=0x3A), pci_offset=1),
}
PEERS = ("tool", "python")

CELLS = [pytest.param(peer, link, addressing, bs, stmin, padding,
                      id="%s-%s-%s-bs%d-st%s-pad%s" % (peer, link, addressing, bs, stmin, padding))
         for peer in PEERS for link in LINKS for addressing in ADDRESSING for bs in BLOCK_SIZES
         for stmin in STMINS for padding in PADDINGS]


def payload(n):
    return bytes((i * 31 + 7) & 0xFF for i in range(n))


def run_with_tool(iface, link, addressing, bs, stmin, padded, data, tmp_path):
    """Both exchanges in one oxeltool script, each answer checked by expect."""
    script = tmp_path / "cell.txt"
    script.write_text("2E %04X %s\nexpect 6E %04X\n22 %04X\nexpect 62 %04X %s\n"
                      % (DID, data.hex(), DID, DID, DID, data.hex()))
    args = ["--bus", "socketcan:" + iface, "--bs", str(bs), "--stmin", str(stmin),
            "--padding", "1" if padded else "0", "--max-bytes", "16"] + addressing.tool
    if link.fd:
        args += ["--fd", "--dlen", str(link.frame_len)]
    r = conftest.run_tool(args + ["script", str(script)])
    assert r.returncode == 0, r.stdout + r.stderr
    assert "4 of 4 steps run; 2 requests to the ECU: 2 positive" in r.stdout, r.stdout


def run_with_python(iface, link, addressing, bs, stmin, padded, data):
    bus = can.Bus(interface="socketcan", channel=iface, fd=link.fd)
    try:
        with oxel.Tester(bus, 0x7E0, 0x7E8, fd=link.fd, max_frame_len=link.frame_len,
                         padding=1 if padded else 0, st_min=stmin, block_size=bs,
                         **conftest.PYTHON_LIMITS, **addressing.python) as tester:
            tester.write_data_by_identifier(DID, data)
            assert tester.read_data_by_identifier(DID) == data
    finally:
        bus.shutdown()


def check_blocks(frames, sender, receiver, bs, offset, what):
    blocks = canbus.consecutive_blocks(frames, sender, receiver, offset)
    assert blocks, "%s: no flow control seen" % what
    if bs:
        assert all(n == bs for n in blocks[:-1]) and 0 < blocks[-1] <= bs, (what, blocks)
    else:
        assert len(blocks) == 1, (what, blocks)


def check_padding(frames, sender, link, padded, offset):
    """Padding applies to single and consecutive frames; our flow control
    frames are always 8 bytes long."""
    ours = [f for f in frames if f.id == sender]
    for f in ours:
        if f.pci(offset) == canbus.FC:
            assert len(f.data) == 8, f
        elif padded:
            assert len(f.data) == 8 if not link.fd else len(f.data) >= 8, f
        elif f.pci(offset) == canbus.SF:
            assert len(f.data) == canbus.shortest_frame(canbus.used_length(f, offset), link.fd), f
    if not padded:
        # The message's last consecutive frame holds what is left, and no more.
        last = [f for f in ours if f.pci(offset) == canbus.CF][-1]
        per_cf = link.frame_len - 1 - offset
        rest = (3 + link.payload_len - (link.frame_len - 2 - offset)) % per_cf or per_cf
        assert len(last.data) == canbus.shortest_frame(offset + 1 + rest, link.fd), last


@pytest.mark.parametrize("peer,link_name,addressing_name,bs,stmin_name,padding_name", CELLS)
def test_cell(request, start_ecu, tmp_path, peer, link_name, addressing_name, bs, stmin_name,
              padding_name):
    link, addressing = LINKS[link_name], ADDRESSING[addressing_name]
    stmin, padded = STMINS[stmin_name], PADDINGS[padding_name]
    iface = request.getfixturevalue(link.fixture)
    row = dict(peer=peer, link=link_name, addressing=addressing_name, BS=bs, STmin=stmin_name,
               padding=padding_name, result="FAIL")
    conftest.MATRIX_ROWS.append(row)
    data = payload(link.payload_len)
    ecu = start_ecu(iface, isotp_ecu.Config(bs=bs, stmin=stmin, padding=padded, fd=link.fd,
                                            tx_dl=link.frame_len, **addressing.ecu))
    with canbus.Sniffer(iface) as sniffer:
        if peer == "tool":
            run_with_tool(iface, link, addressing, bs, stmin, padded, data, tmp_path)
        else:
            run_with_python(iface, link, addressing, bs, stmin, padded, data)
        frames = sniffer.collect()
    requests, _, errors = ecu.snapshot()
    assert requests == [b"\x2E" + DID.to_bytes(2, "big") + data, b"\x22" + DID.to_bytes(2, "big")]
    assert errors == []

    offset = addressing.pci_offset
    check_blocks(frames, 0x7E0, 0x7E8, bs, offset, "our request")
    check_blocks(frames, 0x7E8, 0x7E0, bs, offset, "the ECU's answer")
    check_padding(frames, 0x7E0, link, padded, offset)
    row.update(result="pass", request=3 + len(data), answer=3 + len(data),
               **{"ECU FCs": sum(1 for f in frames if f.id == 0x7E8 and f.pci(offset) == canbus.FC),
                  "our CF gap ms": canbus.median_ms(canbus.gaps_ms(frames, 0x7E0, offset)),
                  "ECU CF gap ms": canbus.median_ms(canbus.gaps_ms(frames, 0x7E8, offset))})
