# SPDX-License-Identifier: MIT
"""Transfers and keep-alive against the simulated ECU: downloads with the
ECU's block length and progress, 1 MiB byte for byte with a slow Python
side, tester present during a long download, upload and security access
(through a service written in Python), cancel of a running transfer."""

import threading
import time

import can
import pytest

import oxel
import oxel.sim
from conftest import WrappedVirtualBus

PATTERN = lambda n: bytes((i * 7 + 3) & 0xFF for i in range(n))  # noqa: E731


def test_download_uses_the_ecus_block_length_and_reports_progress(nodes):
    ecu = nodes.ecu(max_block_length=258)
    tester = nodes.tester()
    data = PATTERN(1000)
    progress = []
    result = tester.download(0x8000, data, progress=lambda done, total: progress.append((done, total)))
    assert ecu.downloaded() == data
    assert (result.size, result.blocks, result.block_length) == (1000, 4, 258)
    assert progress == [(256, 1000), (512, 1000), (768, 1000), (1000, 1000)]
    requests = ecu.requests()
    assert requests[0] == bytes.fromhex("34 00 44 00008000 000003E8")
    assert [r[:2] for r in requests[1:5]] == [b"\x36\x01", b"\x36\x02", b"\x36\x03", b"\x36\x04"]
    assert requests[5] == b"\x37"
    # A smaller limit of the tester's own wins.
    assert tester.download(0, data, max_block_length=102).blocks == 10


@pytest.mark.parametrize("fd,ecu_block,given,block,reason", [
    (False, 4095, None, 4094, "the longest that fills its last 8-byte frame"),
    (True, 4095, None, 4094, "the longest that fills its last 64-byte frame"),
    (True, 65535, None, 65515, "the longest that fills its last 64-byte frame"),
    (True, 65535, 65535, 65535, "as max_block_length asks"),
    (True, 4095, 65535, 4095, "the ECU's maxNumberOfBlockLength; max_block_length asks for 65535"),
    (False, 65535, 65535, 4095,
     "the longest one ISO-TP message carries; max_block_length asks for 65535"),
], ids=["classic", "fd-4095", "fd-65535", "given", "given-above-the-ecus", "given-above-classic"])
def test_download_picks_its_block_length_and_says_why(nodes, fd, ecu_block, given, block, reason):
    ecu = nodes.ecu(fd=fd, max_block_length=ecu_block)
    tester = nodes.tester(fd=fd)
    check_download_blocks(ecu, tester, fd, given, block, reason)


# Behind an address byte every frame carries one byte less: the block that
# fills its last frame is shorter than in normal addressing.
@pytest.mark.parametrize("fd,ecu_block,block", [(False, 4095, 4091), (True, 65535, 65529)],
                         ids=["classic", "fd-65535"])
def test_download_counts_the_address_byte_in_its_block_length(nodes, fd, ecu_block, block):
    ecu = nodes.ecu(fd=fd, max_block_length=ecu_block, rx_id=0x6F1, tx_id=0x612,
                    addressing="extended", target_address=0xF1, source_address=0x12)
    tester = nodes.tester(fd=fd, tx_id=0x6F1, rx_id=0x612, addressing="extended",
                          target_address=0x12, source_address=0xF1)
    check_download_blocks(ecu, tester, fd, None, block,
                          "the longest that fills its last %d-byte frame" % (64 if fd else 8))


def check_download_blocks(ecu, tester, fd, given, block, reason):
    data = PATTERN(140000 if fd else 20000)  # three long blocks, five short ones
    result = tester.download(0, data, max_block_length=given)
    assert (result.block_length, result.block_reason) == (block, reason)
    assert ecu.downloaded() == data
    blocks = [r for r in ecu.requests() if r[:1] == b"\x36"]
    assert len(blocks) == result.blocks == -(-len(data) // (block - 2))
    assert {len(b) for b in blocks[:-1]} == {block}


# The table of the tool's test, for the same function in Python: first frame
# 1L LL (L - 2 bytes, up to 4095) or 10 00 + 32 bits (L - 6, the 2016 forms),
# consecutive frames L - 1, each a byte less with an address byte; what one
# single frame carries is taken as it is.
@pytest.mark.parametrize("announced,frame_len,escape,address,expected", [
    (4095, 8, False, 0, 4094), (4090, 8, False, 0, 4087), (258, 8, False, 0, 258),
    (65535, 8, False, 0, 4094), (13, 8, False, 0, 13), (12, 8, False, 0, 7), (3, 8, False, 0, 3),
    (4095, 64, True, 0, 4094), (4093, 64, True, 0, 4031), (65535, 64, True, 0, 65515),
    (4100, 64, True, 0, 4094), (4200, 64, True, 0, 4153), (2 ** 40, 64, True, 0, 4294967287),
    (62, 64, True, 0, 62), (124, 64, True, 0, 62), (125, 64, True, 0, 125),
    (4095, 12, True, 0, 4091), (65535, 12, True, 0, 65533), (4095, 20, True, 0, 4084),
    (4095, 48, True, 0, 4088), (65535, 8, True, 0, 65529),
    (4095, 8, False, 1, 4091), (8, 8, False, 1, 6), (4095, 64, True, 1, 4091),
    (65535, 64, True, 1, 65529),
])
def test_full_frame_block_length(announced, frame_len, escape, address, expected):
    assert oxel.client.full_frame_block_length(announced, frame_len, escape, address) == expected


class SlowListener(can.Listener):
    """Another user of the ECU's bus reader that stalls it now and then, so
    that frames pile up in the bus's queue behind it."""

    def __init__(self, every=50, pause_s=0.002):
        self.every, self.pause_s, self.seen = every, pause_s, 0

    def on_message_received(self, msg):
        self.seen += 1
        if self.seen % self.every == 0:
            time.sleep(self.pause_s)


class SlowBus(WrappedVirtualBus):
    """A virtual bus whose send() pauses now and then, like a controller with
    a full transmit queue."""

    def __init__(self, channel, every=40, pause_s=0.002):
        super().__init__(channel)
        self.every, self.pause_s, self.sent = every, pause_s, 0

    def send(self, msg, timeout=None):
        self.sent += 1
        if self.sent % self.every == 0:
            time.sleep(self.pause_s)
        super().send(msg, timeout)


@pytest.mark.parametrize("fd,size", [(True, 1 << 20), (False, 1 << 17)], ids=["fd-1MiB", "classic"])
def test_a_download_arrives_byte_for_byte_while_python_is_slow(nodes, fd, size):
    ecu_bus = nodes.bus()
    slow = SlowListener()
    notifier = can.Notifier(ecu_bus, [slow], timeout=0.02)
    try:
        ecu = oxel.sim.SimulatedEcu(ecu_bus, 0x7E0, 0x7E8, fd, notifier=notifier,
                                    max_block_length=4090 if fd else 4095)
        bus = SlowBus(nodes.channel)
        try:
            with ecu, oxel.Tester(bus, 0x7E0, 0x7E8, fd, timeout_ms=5000) as tester:
                data = bytes((i * 131 + (i >> 11)) & 0xFF for i in range(size))
                result = tester.download(0x0, data)
                assert ecu.downloaded() == data
                # The longest message up to the ECU's length that fills its
                # last frame: 62 + 63 * 63 in 64-byte frames, 6 + 7 * 584 in 8.
                assert result.block_length == (4031 if fd else 4094)
                assert result.blocks == -(-size // (result.block_length - 2))
        finally:
            bus.shutdown()
    finally:
        notifier.stop()
    assert slow.seen > size // 64


@pytest.mark.parametrize("iso_strict", [False, True], ids=["plain", "iso_strict"])
def test_tester_present_runs_during_a_long_download(nodes, iso_strict):
    # at least 1 ms between the tester's consecutive frames; the strict ECU
    # would lose a block that a keep-alive frame lands in.
    ecu = nodes.ecu(st_min=1, strict=iso_strict)
    tester = nodes.tester(iso_strict=iso_strict)
    with tester.tester_present(period_s=0.1):
        result = tester.download(0x1000, PATTERN(8000))
    assert result.seconds > 0.5
    keep_alives = [r for r in ecu.requests() if r == b"\x3E\x80"]
    if iso_strict:
        # Held back during each block of about 0.6 s, sent between them.
        assert len(keep_alives) >= result.blocks
    else:
        assert len(keep_alives) >= result.seconds / 0.1 * 0.5
    assert ecu.downloaded() == PATTERN(8000)
    count = len([r for r in ecu.requests() if r == b"\x3E\x80"])
    time.sleep(0.3)  # three periods: a running keep-alive would send three more
    # Stopped on exit (one sent just before may still be on its way to the ECU).
    assert len([r for r in ecu.requests() if r == b"\x3E\x80"]) <= count + 1


class SeedKeyAndUpload:
    """Services 27 and 35 in Python, beside the ECU's built-in server."""

    SEED = b"\x11\x22\x33\x44"

    def __init__(self, memory, block_length=0x0102):
        self.memory = memory
        self.block = block_length - 2
        self.offset = None
        self.size = 0
        self.counter = 1
        self.unlocked = False

    @staticmethod
    def key(level, seed):
        return bytes(b ^ 0xFF for b in seed)

    def __call__(self, req):
        sid = req[0]
        if sid == 0x27 and req[1] == 0x01:
            return b"\x67\x01" + (bytes(4) if self.unlocked else self.SEED)
        if sid == 0x27 and req[1] == 0x02:
            if req[2:] != self.key(1, self.SEED):
                return b"\x7F\x27\x35"
            self.unlocked = True
            return b"\x67\x02"
        if sid == 0x35:
            size_len, addr_len = req[2] >> 4, req[2] & 0x0F
            self.size = int.from_bytes(req[3 + addr_len:3 + addr_len + size_len], "big")
            self.offset, self.counter = 0, 1
            return b"\x75\x20" + (self.block + 2).to_bytes(2, "big")
        if sid == 0x36 and self.offset is not None:
            if req[1] != self.counter:
                return b"\x7F\x36\x73"
            part = self.memory[self.offset:min(self.offset + self.block, self.size)]
            self.offset += len(part)
            self.counter = (self.counter + 1) & 0xFF
            return b"\x76" + req[1:2] + part
        if sid == 0x37 and self.offset is not None:
            self.offset = None
            return b"\x77"
        return None  # the built-in server answers the rest


def test_security_access_with_a_key_function(nodes):
    server = SeedKeyAndUpload(b"")
    nodes.ecu(service=server)
    tester = nodes.tester()
    with pytest.raises(oxel.NegativeResponseError) as err:
        tester.security_access(1, lambda level, seed: b"\x00\x00\x00\x00")
    assert (err.value.nrc, err.value.nrc_name) == (0x35, "invalidKey")
    seeds = []
    assert tester.security_access(1, lambda level, seed: seeds.append(seed) or server.key(level, seed))
    assert seeds == [server.SEED]
    assert tester.security_access(1, server.key) is False  # already unlocked: seed of zeros
    assert tester.read_data_by_identifier(0xF18C, codec="ascii") == "OXEL-SN-0001"


@pytest.mark.parametrize("fd", [False, True], ids=["classic", "fd"])
def test_upload(nodes, fd):
    memory = PATTERN(3000)
    ecu = nodes.ecu(fd=fd, service=SeedKeyAndUpload(memory, block_length=0x0FFA))
    tester = nodes.tester(fd=fd)
    progress = []
    assert tester.upload(0x2000, 3000, progress=lambda d, t: progress.append(d)) == memory
    assert progress == [3000]
    assert ecu.requests()[0] == bytes.fromhex("35 00 44 00002000 00000BB8")
    ecu.set_service(SeedKeyAndUpload(memory))
    assert tester.upload(0, 1000) == memory[:1000]


def test_a_service_that_raises_answers_general_reject(nodes, caplog):
    nodes.ecu(service=lambda req: 1 / 0)
    tester = nodes.tester()
    with pytest.raises(oxel.NegativeResponseError, match="generalReject"):
        tester.request(0x22, b"\xF1\x90")
    assert "ZeroDivisionError" in caplog.text


def test_cancel_a_running_download_from_another_thread(nodes):
    ecu = nodes.ecu(response_delay_ms=20)
    tester = nodes.tester()
    outcome = []
    blocks = threading.Event()

    def run():
        try:
            tester.download(0, PATTERN(200000), progress=lambda d, t: blocks.set())
        except oxel.OxelError as exc:
            outcome.append(exc)

    t = threading.Thread(target=run)
    t.start()
    assert blocks.wait(10)
    assert tester.cancel() is True
    t.join(5)
    assert isinstance(outcome[0], oxel.CancelledError)
    assert 0 < len(ecu.downloaded()) < 200000
    assert b"\x37" not in ecu.requests()
    # The tester goes on working after the cancel.
    assert tester.read_data_by_identifier(0xF190, codec="ascii") == "OXELSIMECU0000001"


def test_cancel_from_the_progress_function_ends_the_download(nodes):
    ecu = nodes.ecu(max_block_length=258)
    tester = nodes.tester()
    with pytest.raises(oxel.CancelledError):
        tester.download(0, PATTERN(5000), progress=lambda d, t: d >= 512 and tester.cancel())
    assert len(ecu.downloaded()) == 512
