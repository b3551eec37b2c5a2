# SPDX-License-Identifier: MIT
"""Extended and mixed addressing against python-can-isotp (../shared/peers),
in its four modes Extended_11bits, Extended_29bits, Mixed_11bits and
Mixed_29bits, on classic CAN and CAN FD, both ways round: oxel's Tester
against a python-can-isotp ECU, and a python-can-isotp tester against oxel's
simulated ECU.

Every cell writes a data identifier with a segmented request and reads it
back as a segmented answer, each side asking the other for the same block
size and STmin. A cell passes when both answers are exact and the frames on
the bus keep the block size both ways: exactly BS consecutive frames between
two flow control frames (the last block of a message fewer), one flow
control frame a message with BS 0. The table is printed after the run."""

import collections

import pytest

import conftest
from conftest import import_peer

# One mode: python-can-isotp's name for it, the tester's keywords of oxel
# (python-can-isotp's Address takes the same addresses), the tester's and the
# ECU's identifiers.
Mode = collections.namedtuple("Mode", "isotp_mode tester tester_id ecu_id")
MODES = {
    "Extended_11bits": Mode("Extended_11bits", dict(
        tx_id=0x6F1, rx_id=0x612, addressing="extended", target_address=0x12,
        source_address=0xF1), 0x6F1, 0x612),
    "Extended_29bits": Mode("Extended_29bits", dict(
        tx_id=0x1BFF06F1, rx_id=0x1BFF0612, addressing="extended", target_address=0x12,
        source_address=0xF1), 0x1BFF06F1, 0x1BFF0612),
    "Mixed_11bits": Mode("Mixed_11bits", dict(
        tx_id=0x7E0, rx_id=0x7E8, addressing="mixed", address_extension=0x5A), 0x7E0, 0x7E8),
    # The identifiers 0x18CE<TA><SA>, left out: built from the addresses on
    # both sides.
    "Mixed_29bits": Mode("Mixed_29bits", dict(
        tx_id=None, rx_id=None, addressing="mixed", address_extension=0x5A,
        target_address=0x12, source_address=0xF1), 0x18CE12F1, 0x18CEF112),
}


def ecu_side(tester):
    """The ECU's keywords for a tester's: each node names the addresses
    and identifiers from its own side."""
    ecu = dict(tester, tx_id=tester["rx_id"], rx_id=tester["tx_id"])
    if "target_address" in tester:
        ecu.update(target_address=tester["source_address"],
                   source_address=tester["target_address"])
    return ecu


Link = collections.namedtuple("Link", "fd frame_len payload_len")
LINKS = {"classic": Link(False, 8, 200), "fd": Link(True, 64, 1000)}
FLOWS = {"bs0-st0": (0, 0x00), "bs3-st2ms": (3, 0x02), "bs1-st300us": (1, 0xF3)}
SIDES = ("oxel-tester", "oxel-ecu")
DID = 0x0A55

CELLS = [pytest.param(mode, link, flow, side, id="%s-%s-%s-%s" % (mode, link, flow, side))
         for mode in MODES for link in LINKS for flow in FLOWS for side in SIDES]


def isotp_address(isotp, mode, node):
    """python-can-isotp's Address for one node (oxel keywords *node*, the
    same addresses python-can-isotp takes)."""
    kw = {k: node[k] for k in ("target_address", "source_address", "address_extension")
          if k in node}
    if node["tx_id"] is not None:
        kw.update(txid=node["tx_id"], rxid=node["rx_id"])
    return isotp.Address(getattr(isotp.AddressingMode, mode.isotp_mode), **kw)


def isotp_params(link, bs, stmin):
    return {"tx_padding": 0xCC, "max_frame_size": 1 << 20, "blocking_send": False,
            "can_fd": link.fd, "tx_data_length": link.frame_len, "blocksize": bs,
            "stmin": stmin}


def blocks(frames, sender, receiver, offset):
    """The consecutive frames of each block that *sender* sent under the flow
    control of *receiver*, message by message."""
    messages, current = [], None
    for can_id, data in frames:
        if len(data) <= offset:
            continue
        pci = data[offset] >> 4
        if can_id == sender and pci == 1:
            current = [0]
            messages.append(current)
        elif can_id == sender and pci == 2 and current is not None:
            current[-1] += 1
        elif can_id == receiver and pci == 3 and data[offset] & 0x0F == 0 and current:
            if current[-1]:
                current.append(0)
    return [[n for n in m if n] for m in messages]


def check_blocks(frames, sender, receiver, bs):
    seen = blocks(frames, sender, receiver, 1)
    assert seen, "no segmented message from 0x%X" % sender
    for message in seen:
        if bs:
            assert all(n == bs for n in message[:-1]) and 0 < message[-1] <= bs, message
        else:
            assert len(message) == 1, message
    return max(n for m in seen for n in m)


def run_oxel_tester(nodes, isotp, mode, link, bs, stmin, data):
    stored = {}

    def answer(req):
        if req[0] == 0x2E:
            stored["data"] = req[3:]
            return req[:3].replace(b"\x2E", b"\x6E", 1)
        return b"\x62" + req[1:3] + stored.get("data", b"")
    server = conftest.PeerServer(nodes.bus(), answer, fd=link.fd,
                                 address=isotp_address(isotp, mode, ecu_side(mode.tester)),
                                 **isotp_params(link, bs, stmin))
    try:
        tester = nodes.tester(fd=link.fd, block_size=bs, st_min=stmin, **mode.tester)
        tester.write_data_by_identifier(DID, data)
        assert tester.read_data_by_identifier(DID) == data
    finally:
        server.close()


def run_isotp_tester(nodes, isotp, mode, link, bs, stmin, data):
    nodes.ecu(fd=link.fd, block_size=bs, st_min=stmin, **ecu_side(mode.tester))
    stack = isotp.CanStack(nodes.bus(), address=isotp_address(isotp, mode, mode.tester),
                           params=isotp_params(link, bs, stmin))
    stack.start()
    try:
        did = DID.to_bytes(2, "big")
        for request, expected in ((b"\x2E" + did + data, b"\x6E" + did),
                                  (b"\x22" + did, b"\x62" + did + data)):
            stack.send(request)
            assert stack.recv(block=True, timeout=5) == expected
    finally:
        stack.stop()


@pytest.mark.parametrize("mode_name,link_name,flow_name,side", CELLS)
def test_cell(nodes, recorder, mode_name, link_name, flow_name, side):
    isotp = import_peer("isotp")
    mode, link = MODES[mode_name], LINKS[link_name]
    bs, stmin = FLOWS[flow_name]
    row = dict(mode=mode_name, link=link_name, BS=bs, STmin=flow_name.split("-")[1][2:],
               tester="oxel" if side == "oxel-tester" else "python-can-isotp",
               ECU="python-can-isotp" if side == "oxel-tester" else "oxel.sim", result="FAIL")
    conftest.INTEROP_ROWS.append(row)
    data = bytes((i * 29 + 3) & 0xFF for i in range(link.payload_len))
    run = run_oxel_tester if side == "oxel-tester" else run_isotp_tester
    run(nodes, isotp, mode, link, bs, stmin, data)
    # The recorder reads the bus on a thread of its own: wait for the last
    # consecutive frame of the answer.
    answer_cfs = -(-(3 + len(data) - (link.frame_len - 3)) // (link.frame_len - 2))
    assert recorder.wait_until(lambda frames: sum(
        1 for i, d in frames if i == mode.ecu_id and len(d) > 1 and d[1] >> 4 == 2) >= answer_cfs)
    frames = recorder.frames()
    for can_id, d in frames:
        expected = {mode.tester_id: 0x12 if "Extended" in mode_name else 0x5A,
                    mode.ecu_id: 0xF1 if "Extended" in mode_name else 0x5A}.get(can_id)
        assert expected is None or d[0] == expected, (hex(can_id), d.hex())
    largest = max(check_blocks(frames, mode.tester_id, mode.ecu_id, bs),
                  check_blocks(frames, mode.ecu_id, mode.tester_id, bs))
    row.update(result="pass", request=3 + len(data), answer=3 + len(data),
               **{"largest block": largest})
