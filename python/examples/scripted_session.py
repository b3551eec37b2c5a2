#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A scripted session: extended session, tester present kept up by the
library while the script works, a few reads and writes, a routine, a reset.
A negative answer is reported with its code and name."""

import time

from common import oxel, parser, tester_bus


def main():
    args = parser(__doc__).parse_args()
    with tester_bus(args) as bus, oxel.Tester(bus, args.tx, args.rx, args.fd) as tester:
        info = tester.diagnostic_session_control(3)
        print("extended session: P2 %d ms, P2* %d ms" % (info.p2_ms, info.p2_star_ms))
        with tester.tester_present(period_s=0.5):
            print("serial:", tester.read_data_by_identifier(0xF18C, codec="ascii"))
            tester.write_data_by_identifier(0x0123, (2023, 10, 25), codec=">HBB")
            print("0x0123:", tester.read_data_by_identifier(0x0123, codec=">HBB"))
            time.sleep(1.2)  # a long pause, in which only the keep-alive talks to the ECU
            print("routine FF00:", tester.routine_control(0xFF00, 1).status_record.hex())
            try:
                tester.read_data_by_identifier(0x9999)
            except oxel.NegativeResponseError as exc:
                print("0x9999: NRC 0x%02X %s" % (exc.nrc, exc.nrc_name))
        tester.ecu_reset(1)
        print("reset done")


if __name__ == "__main__":
    main()
