#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A functional request: one 22 F1 90 on 0x7DF, every ECU's answer
collected on its own response identifier."""

from common import oxel, parser, tester_bus

ECUS = {"engine": (0x7E0, 0x7E8), "gearbox": (0x7E1, 0x7E9), "body": (0x7E2, 0x7EA)}


def main():
    args = parser(__doc__).parse_args()
    with tester_bus(args, ecus=ECUS.values(), functional_id=0x7DF) as bus, \
            oxel.FunctionalGroup(bus, 0x7DF, ECUS, args.fd, timeout_ms=200) as group:
        answers = group.request(0x22, b"\xF1\x90")
        for name, rsp in sorted(answers.items()):
            if rsp.positive:
                print("%-8s VIN %s" % (name, rsp.data[2:].decode("ascii", "replace")))
            else:
                print("%-8s NRC 0x%02X %s" % (name, rsp.code, rsp.code_name))
        for name in answers.silent:
            print("%-8s no answer" % name)


if __name__ == "__main__":
    main()
