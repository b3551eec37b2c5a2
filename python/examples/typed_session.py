#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A session written with type annotations throughout, which mypy --strict
checks: the results of the services have the types their arguments give
them (a SessionInfo, not an Optional; a DtcList, not a Union with Response),
NRCs are caught by their own exception class, and a negative answer asked
for with raise_negative=False is a Response to look at."""

from typing import List

from common import oxel, parser, tester_bus


def main() -> None:
    args = parser(__doc__).parse_args()
    with tester_bus(args) as bus, oxel.Tester(bus, args.tx, args.rx, args.fd) as tester:
        info: oxel.SessionInfo = tester.diagnostic_session_control(3)
        print("session %d: P2 %s ms, P2* %s ms" % (info.session, info.p2_ms, info.p2_star_ms))
        answer: oxel.Response = tester.request(0x22, b"\xF1\x90")
        print("VIN:", answer.data[2:].decode("ascii"))
        confirmed: oxel.DtcList = tester.get_dtc_by_status_mask(oxel.DtcStatus.confirmedDTC)
        codes: List[str] = [dtc.sae for dtc in confirmed]
        print("confirmed DTCs:", ", ".join(codes) or "none")
        try:
            tester.read_data_by_identifier(0x9999)
        except oxel.RequestOutOfRangeError as exc:
            print("0x9999: NRC 0x%02X %s" % (exc.nrc, exc.nrc_name))
        refused = tester.request(0x22, b"\x99\x99", raise_negative=False)
        print("0x9999 again:", refused.code_name)
        with tester.tester_present(period_s=1.0):
            result: oxel.TransferResult = tester.download(0x8000, bytes(600))
        print("downloaded %d bytes in %d blocks" % (result.size, result.blocks))


if __name__ == "__main__":
    main()
