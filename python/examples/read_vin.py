#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads the vehicle identification number (22 F1 90) and prints it."""

from common import oxel, parser, tester_bus


def main():
    args = parser(__doc__).parse_args()
    with tester_bus(args) as bus, oxel.Tester(bus, args.tx, args.rx, args.fd) as tester:
        vin = tester.read_data_by_identifier(0xF190, codec="ascii")
        print("VIN:", vin)


if __name__ == "__main__":
    main()
