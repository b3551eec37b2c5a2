# SPDX-License-Identifier: MIT
"""What the examples share: the command line, and the buses they work on.

Without options an example runs against the project's simulated ECU on
python-can's virtual bus, in the same process. With --interface (and
--channel, --bitrate ...) it talks to a real ECU through any python-can
interface, e.g. ``--interface socketcan --channel can0``.
"""

import argparse
import contextlib
import uuid
from typing import Any, Iterable, Iterator, Optional, Tuple

from can.bus import BusABC
from can.interface import Bus

import oxel


def open_bus(**kw: Any) -> BusABC:
    """can.Bus(**kw). python-can's Bus picks the interface's class when it is
    made, which mypy does not see: it takes Bus for the abstract base."""
    return Bus(**kw)  # type: ignore[abstract]


def parser(description: Optional[str]) -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--interface", help="python-can interface (default: virtual bus with a "
                   "simulated ECU)")
    p.add_argument("--channel", help="python-can channel, e.g. can0")
    p.add_argument("--bitrate", type=int, help="bit rate, where the interface sets it")
    p.add_argument("--fd", action="store_true", help="CAN FD with bit rate switch")
    p.add_argument("--tx", type=lambda s: int(s, 0), default=0x7E0, help="request id (0x7E0)")
    p.add_argument("--rx", type=lambda s: int(s, 0), default=0x7E8, help="response id (0x7E8)")
    return p


@contextlib.contextmanager
def tester_bus(args: argparse.Namespace, ecus: Iterable[Tuple[int, int]] = ((0x7E0, 0x7E8),),
               functional_id: Optional[int] = None, **ecu_settings: Any) -> Iterator[BusABC]:
    """Yields the bus for the tester. On the virtual bus, simulated ECUs
    (request id, response id) answer on it until the block ends."""
    if args.interface:
        kw = {"interface": args.interface, "channel": args.channel, "fd": args.fd}
        if args.bitrate:
            kw["bitrate"] = args.bitrate
        with open_bus(**kw) as bus:
            yield bus
        return
    import oxel.sim  # only the simulation needs libsimecu_c.so

    channel = "oxel-example-" + uuid.uuid4().hex
    with contextlib.ExitStack() as stack:
        for rx_id, tx_id in ecus:
            ecu_bus = stack.enter_context(open_bus(interface="virtual", channel=channel))
            stack.enter_context(oxel.sim.SimulatedEcu(ecu_bus, rx_id, tx_id, args.fd,
                                                      functional_id=functional_id,
                                                      **ecu_settings))
        with open_bus(interface="virtual", channel=channel) as bus:
            yield bus


__all__ = ["parser", "tester_bus", "oxel"]
