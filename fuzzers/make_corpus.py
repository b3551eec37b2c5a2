#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed inputs of the fuzz targets into corpus/<target>/seed-*.

The layouts are described at the top of each target's source. Regression
inputs (crash-*) found by fuzzing are kept beside the seeds and are not
touched by this script.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(bytes(data))


# --- fuzz_receive ----------------------------------------------------------
REQ, ALONE, FD, LONG, TYPE1 = 0x01, 0x02, 0x04, 0x08, 0x10


def rx(mode, layout=0, bs=0, stmin=0, frames=()):
    out = [mode, layout, bs, stmin]
    for sel, payload in frames:
        out += [sel, len(payload)] + list(payload)
    return out


def ff(total, first):
    return [0x10 | (total >> 8), total & 0xFF] + first


def cf(sn, chunk):
    return [0x20 | (sn & 0xF)] + chunk


WAIT_FC = 0x08


def waits(frames, bs=0):
    """Selectors for a segmented message: wait for our flow control frame after
    the first frame and after every block of bs consecutive frames."""
    out = []
    for i, f in enumerate(frames):
        sel = WAIT_FC if i == 0 or (bs and i % bs == 0) else 0
        out.append((sel, f))
    return out


def segmented(msg, m=8):
    """The frames of msg as a 2004-edition peer cuts them (FF + CFs)."""
    frames = [ff(len(msg), msg[: m - 2])]
    rest, sn = msg[m - 2 :], 1
    while rest:
        frames.append(cf(sn, rest[: m - 1]))
        rest, sn = rest[m - 1 :], sn + 1
    return frames


positive = [0x62, 0xF1, 0x90] + list(range(30))
write("fuzz_receive", "sf-positive", rx(REQ, frames=[(0, [0x03, 0x62, 0xF1, 0x90, 0xAA, 0xAA, 0xAA, 0xAA])]))
write("fuzz_receive", "multi-frame", rx(REQ, frames=waits(segmented(positive))))
write("fuzz_receive", "pending-then-positive",
      rx(REQ, frames=[(0, [0x03, 0x7F, 0x22, 0x78]), (0, [0x03, 0x7F, 0x22, 0x78]), (0, [0x02, 0x62, 0x01])]))
write("fuzz_receive", "nrc-foreign-any", rx(REQ, layout=0x20, frames=[(0, [0x03, 0x7F, 0x10, 0x11])]))
write("fuzz_receive", "alone-blocks", rx(ALONE, bs=2, frames=waits(segmented(list(range(40))), 2)))
write("fuzz_receive", "request-and-alone-event",
      rx(REQ | ALONE, layout=0x40, bs=1, stmin=0xF1, frames=waits(segmented(positive), 1)))
# CAN FD: escape single frame, escape first frame with a 32-bit length.
big = list(range(256)) * 20
fd_frames = [[0x00, 20] + [0x62] + list(range(19)) + [0] * 10]
fd_frames.append([0x10, 0x00] + list(struct.pack(">I", len(big) + 1)) + [0x62] + big[:57])
pos, sn = 57, 1
while pos < len(big):
    fd_frames.append([0x20 | (sn & 0xF)] + big[pos : pos + 63])
    pos, sn = pos + 63, sn + 1
write("fuzz_receive", "fd-escape", rx(REQ | FD, layout=7, frames=waits(fd_frames[:40])))
# Our multi-frame request: the peer's flow control frames (WAIT, CTS with
# block size, overflow) and the answer.
write("fuzz_receive", "request-flow-control",
      rx(REQ | LONG, frames=[(0, [0x31, 0, 0]), (0, [0x30, 2, 1]), (0, [0x30, 0, 0]),
                             (0, [0x03, 0x62, 0x01, 0x02])]))
write("fuzz_receive", "request-overflow", rx(REQ | LONG, frames=[(0, [0x32, 0, 0])]))
# Frames that must be dropped: foreign id, foreign type, len above 64, short.
write("fuzz_receive", "dropped",
      rx(REQ | TYPE1, frames=[(1, [0x03, 0x62, 0, 0]), (2, [0x03, 0x62, 0, 0]), (4, [0x02, 0x62] + [0] * 62),
                              (0, [0x10]), (0, [0x20]), (0, [0x00]), (0, [])]) + [4, 200] + [0x02, 0x62] + [0] * 62)
# Sequence errors, duplicates, a restart by a new first frame.
msg = segmented(positive)
write("fuzz_receive", "sequence",
      rx(REQ, frames=[(WAIT_FC, msg[0]), (0, msg[2]), (0, msg[1]), (0, msg[1]), (WAIT_FC, msg[0]), (0, msg[1]),
                      (0, msg[2]), (0, msg[3]), (0, msg[3]), (0, msg[4]), (0, msg[4])]))
# Our flow control frame fails (pattern 5), then every call after the first.
write("fuzz_receive", "fc-send-fails", rx(REQ | (5 << 5), frames=waits(msg)))
write("fuzz_receive", "calls-fail", rx(REQ | LONG | (3 << 5), frames=[(0, [0x30, 0, 0])]))
# A first frame announcing no more than it carries (ignored) and 4095 bytes.
write("fuzz_receive", "ff-lengths", rx(REQ, frames=[(0, [0x10, 0x06, 1, 2, 3, 4, 5, 6]), (0, [0x1F, 0xFF, 0x62, 0, 0, 0, 0, 0])]))

# A short response timeout that runs out while consecutive frames wait in the
# driver's queue: a first frame (our flow control goes out), an answer for
# another service (the exchange goes back to waiting for its answer), then
# consecutive frames pushed at once and the pause of two polls; the exchange
# handles the held frames before it judges the timeout.
SHORT_P2, PAUSE = 0x80, 0x10
held = segmented(positive)
write("fuzz_receive", "held-frames-before-timeout",
      rx(REQ, layout=SHORT_P2, frames=[(WAIT_FC, held[0]), (WAIT_FC, [0x03, 0x7F, 0x10, 0x31]),
                                                (0, held[1]), (PAUSE, held[2]), (0, held[3]), (0, held[4])]))

# --- fuzz_params_request -------------------------------------------------------


def trans(version=0, m=8, st=0, bs=0, fill=0xCC, ftype=0, fixed=0, txst=0, fct=25, padding=0):
    return [1, version, m, st, bs, fill, ftype, fixed, txst, fct, 0, padding, 0, 0, 0, 0, 0]


def session(p2=10, p2s=10, options=0):
    return [0, p2, 0, p2s, 0, options] + [0] * 11


def pr(records, requests, script):
    out = [len(records)]
    for r in records:
        out += r
    out.append(len(requests) - 1)
    for flags, sid, length in requests:
        out += [flags, sid, length & 0xFF, length >> 8]
    return out + script


def answer(*frames, fail=False):
    out = [len(frames) | (4 if fail else 0)]
    for f in frames:
        out += [len(f)] + f
    return out


write("fuzz_params_request", "sf-exchange",
      pr([trans(), session()], [(0, 0x22, 2)], answer([0x05, 0x62, 0xF1, 0x90, 1, 2, 0xCC, 0xCC])))
# 100-byte request: FC on the first frame, the answer on the batch of CFs.
write("fuzz_params_request", "multi-frame-request",
      pr([trans(), session()], [(0, 0x2E, 100)], answer([0x30, 0, 0]) + answer([0x02, 0x6E, 0x01])))
# Block size 2 with STmin 1: a flow control frame after every block.
write("fuzz_params_request", "blocks",
      pr([trans(), session()], [(0, 0x36, 40)],
         answer([0x30, 2, 1]) + answer() + answer([0x30, 2, 0]) + answer([0x30, 2, 0]) + answer([0x01, 0x76])))
# CAN FD 64 with an escape first frame (4500 bytes) and a response pending.
write("fuzz_params_request", "fd-escape-ff",
      pr([trans(version=1, m=64, padding=2), session(p2=10, p2s=15)], [(0, 0x36, 4500)],
         answer([0x30, 0, 0]) + answer([0x03, 0x7F, 0x36, 0x78]) + answer([0x02, 0x76, 0x01])))
write("fuzz_params_request", "fd-escape-sf",
      pr([trans(version=1, m=32), session()], [(0, 0x31, 20)], answer([0x00, 3, 0x71, 1, 2])))
# WAIT, then CTS; overflow; an unknown flow status.
write("fuzz_params_request", "fc-wait-overflow",
      pr([trans(), session()], [(0, 0x34, 30), (0, 0x34, 30), (0, 0x34, 30)],
         answer([0x31, 0, 0], [0x30, 0, 0]) + answer([0x01, 0x74]) + answer([0x32, 0, 0]) + answer([0x37, 0, 0])))
# Unknown types, an address record, sups, null data, invalid transport parameters.
write("fuzz_params_request", "odd-records",
      pr([[7] + [0xFF] * 16, [2] + [0x11] * 16, trans(version=2, m=8), session(options=7)],
         [(1, 0x3E, 1), (2, 0x10, 0)], answer()))
write("fuzz_params_request", "invalid-fd-length",
      pr([trans(version=1, m=13)], [(0, 0x22, 2), (4, 0x22, 2)], answer([0x02, 0x62, 0])))
# Failing calls: the first frame, then a batch of consecutive frames.
write("fuzz_params_request", "send-fails",
      pr([trans(), session()], [(0, 0x2E, 50), (0, 0x2E, 50)], answer(fail=True) + answer([0x30, 0, 0]) + answer(fail=True)))
# Negative answers, a foreign service with ANY_NRC, fixed STmin.
write("fuzz_params_request", "negative",
      pr([trans(fixed=1, txst=1), session(options=1)], [(0, 0x27, 1), (0, 0x27, 20)],
         answer([0x03, 0x7F, 0x27, 0x35]) + answer([0x30, 0, 0xF3]) + answer([0x03, 0x7F, 0x10, 0x22])))
write("fuzz_params_request", "sups",
      pr([trans(), session()], [(1, 0x3E, 1)], answer([0x02, 0x7E, 0x00])))
write("fuzz_params_request", "sups-wait",
      pr([trans(), session(options=2)], [(1, 0x3E, 1), (1, 0x3E, 1)], answer([0x02, 0x7E, 0x00]) + answer()))


def addressing(mode, ta=0, sa=0, ae=0, tp=0):
    return [3, mode, ta, sa, ae, tp] + [0] * 11


# Extended addressing: a segmented request to target 0x12 in blocks of 2, the
# answer behind the tester's address 0xF1 (one behind another address first).
write("fuzz_params_request", "extended-blocks",
      pr([trans(), session(), addressing(1, ta=0x12, sa=0xF1, tp=0x12)], [(0, 0x2E, 30)],
         answer([0xF1, 0x30, 2, 0]) + answer() + answer([0xF1, 0x30, 2, 0])
         + answer([0x13, 0x02, 0x6E, 0x01], [0xF1, 0x02, 0x6E, 0x01])))
# Mixed addressing on CAN FD: a single frame of 61 bytes (the most behind the
# address extension), then 62 (segmented); a segmented answer.
write("fuzz_params_request", "mixed-fd",
      pr([trans(version=1, m=64), session(), addressing(2, ae=0x5A)], [(0, 0x31, 60), (0, 0x31, 61)],
         answer([0x5A, 0x02, 0x71, 0x01]) + answer([0x5A, 0x30, 0, 0])
         + answer([0x5A, 0x10, 70, 0x71] + list(range(60)))
         + answer([0x5A, 0x21] + list(range(10)))))
# An unknown mode is refused: the request goes out as normal addressing.
write("fuzz_params_request", "addressing-refused",
      pr([trans(), session(), addressing(3, ta=0x12)], [(0, 0x22, 2)], answer([0x02, 0x62, 0x00])))

# --- fuzz_concurrent -------------------------------------------------------
(REQUEST, STOP, SESSION, TRANS, TP_ON, TP_OFF, ALONE_ON, ALONE_OFF, HANDLER, FRAME,
 RELEASE) = range(11)
ANSWER_NONE, ANSWER_SF, ANSWER_PENDING, ANSWER_SEGMENTED = range(4)


def cc(threads, answer, ops, wait_first=False, stmin_index=0):
    """threads 1..4; ops as (thread, operation, [argument bytes]); stmin_index
    picks the STmin of the peer's flow control frames (1: 0xF1 ... 4: 0xF9)."""
    out = [(threads - 1) | (answer << 2) | (0x10 if wait_first else 0) | (stmin_index << 5)]
    for thread, op, args in ops:
        out += [(op << 2) | thread] + (list(args) + [0] * 8)[:8]
    return out


req = lambda t, sid=0x22, n=2: (t, REQUEST, [sid, 0, n])
write("fuzz_concurrent", "requests-and-stops",
      cc(2, ANSWER_SF, [req(0), (1, STOP, []), req(0), (1, STOP, []), req(0, n=40), (1, TP_ON, [0, 1]),
                        req(0), (1, TP_OFF, [])]))
write("fuzz_concurrent", "keep-alive-from-two-threads",
      cc(3, ANSWER_SF, [(0, TP_ON, [1, 0]), (1, TP_ON, [0, 2]), (0, TP_OFF, []), (1, TP_OFF, []), (2, TP_ON, [0, 0]),
                        (0, TP_ON, [1, 3]), (1, TP_OFF, []), req(2), (2, TP_OFF, [])]))
write("fuzz_concurrent", "params-during-requests",
      cc(3, ANSWER_PENDING, [req(0), (1, SESSION, [5, 10, 4]), (2, TRANS, [1, 7, 2, 1, 0xAA, 0]), req(0, n=100),
                             (1, TRANS, [0, 0, 0, 0, 0xCC, 0]), (2, SESSION, [19, 19, 1]), req(0), req(1)]))
write("fuzz_concurrent", "segmented-alone-flow-control",
      cc(2, ANSWER_SEGMENTED, [(1, ALONE_ON, []), req(0), (1, FRAME, [0, 8, 0x10, 20, 0x62, 1, 2, 3]),
                               (1, ALONE_OFF, []), req(0, n=30), (1, ALONE_ON, []), req(0)], wait_first=True))
write("fuzz_concurrent", "handlers-swapped",
      cc(4, ANSWER_SF, [req(0), (1, HANDLER, [1]), req(0), (2, HANDLER, [2]), (3, TP_ON, [0, 0]), req(0),
                        (1, HANDLER, [0]), req(0, n=50), (3, TP_OFF, [])]))
write("fuzz_concurrent", "release-while-busy",
      cc(4, ANSWER_SEGMENTED, [req(0, n=40), (1, TP_ON, [0, 0]), (2, ALONE_ON, []), (3, RELEASE, []), req(0),
                               (1, STOP, []), (2, FRAME, [0, 3, 0x02, 0x62, 1]), (1, TP_OFF, []), (3, SESSION, [1])]))
write("fuzz_concurrent", "frames-pushed",
      cc(2, ANSWER_NONE, [req(0), (1, FRAME, [0, 8, 0x03, 0x62, 0xF1, 0x90]), (1, FRAME, [0x80, 4, 0x03, 0x62]),
                          (1, FRAME, [1, 8, 0x21, 1]), (1, STOP, []), req(0)]))
# The ISO option reads the peer's STmin 0xF5 as 500 us: a segmented request
# pauses less than a millisecond between its consecutive frames.
write("fuzz_concurrent", "sub-millisecond-stmin",
      cc(1, ANSWER_SF, [(0, TRANS, [0, 0, 0, 0, 0xCC, 0]), (0, SESSION, [3, 3, 0x08]), req(0, n=60), (0, SESSION, [3, 3, 0x0C]), req(0, n=90)],
         stmin_index=3))
