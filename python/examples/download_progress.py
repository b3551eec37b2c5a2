#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Downloads an image (34 / 36 ... / 37) in the longest blocks the ECU
allows that fill their last frame, with a progress bar, and tester present
running alongside."""

import sys

from common import oxel, parser, tester_bus


def progress_bar(done, total, width=40):
    filled = width * done // total
    sys.stdout.write("\r[%s%s] %3d%%" % ("#" * filled, "." * (width - filled), 100 * done // total))
    sys.stdout.flush()
    if done == total:
        sys.stdout.write("\n")


def main():
    p = parser(__doc__)
    p.add_argument("image", nargs="?", help="file to download (default: 256 KiB of test data)")
    p.add_argument("--address", type=lambda s: int(s, 0), default=0x8000)
    args = p.parse_args()
    if args.image:
        with open(args.image, "rb") as f:
            image = f.read()
    else:
        image = bytes((i * 7 + 3) & 0xFF for i in range(256 * 1024))
    with tester_bus(args) as bus, oxel.Tester(bus, args.tx, args.rx, args.fd) as tester:
        tester.diagnostic_session_control(2)
        with tester.tester_present(period_s=1.0):
            result = tester.download(args.address, image, progress=progress_bar)
        print("%d bytes in %d blocks of %d bytes (%s), %.2f s" % (
            result.size, result.blocks, result.block_length, result.block_reason, result.seconds))


if __name__ == "__main__":
    main()
