# SPDX-License-Identifier: MIT
"""Misuses of the package's results that mypy --strict must refuse, each on a
line with the comment "refused": scripts/test-python.sh checks that mypy reports an
error on each of those lines and on no other, so that a result typed Any (an
overload lost, a name not exported) shows. Never run."""

from can.bus import BusABC

import oxel


def misuse(bus: BusABC) -> None:
    with oxel.Tester(bus, 0x7E0, 0x7E8) as tester:
        answer: int = tester.request(0x22, b"\xF1\x90")  # refused: a Response
        kept: oxel.Response = tester.request(0x3E, b"\x80", suppress=True)  # refused: Optional
        info: oxel.SessionInfo = tester.diagnostic_session_control(  # refused: may be a Response
            3, raise_negative=False)
        dtcs: oxel.DtcList = tester.get_dtc_by_status_mask(8, raise_negative=False)  # refused
        unlocked: bool = tester.security_access(1, lambda level, seed: seed,  # refused
                                                raise_negative=False)
        size: str = tester.download(0x8000, b"\x00").size  # refused: an int
        nrc: str = oxel.RequestOutOfRangeError.nrc_code  # refused: an int
    print(answer, kept, info, dtcs, unlocked, size, nrc, oxel.NoSuchError)  # refused: no such name
    oxel.Tester(bus, 0x6F1, 0x612, addressing="extnded")  # refused: no such mode
    with oxel.Tester(bus, 0x6F1, 0x612, addressing="extended", target_address=0x12,
                     source_address="F1") as gateway:  # refused: an address is an int
        mode: str = gateway.addressing.mode  # refused: the library's mode, an int
    print(mode)
