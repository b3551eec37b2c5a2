# SPDX-License-Identifier: MIT
"""oxel: UDS (ISO 14229) diagnostics over ISO-TP on CAN and CAN FD for
python-can users, on the shared library liboxel.so.20231025.

Three layers:

- :mod:`oxel.native` (layer 1): the library as it is, through ctypes.
- :class:`oxel.Tester` (layer 2): a tester on any python-can bus, with
- the UDS services (layer 3, :mod:`oxel.client`): request(),
  read_data_by_identifier(), download(), tester_present() ...

Plus :class:`oxel.FunctionalGroup` for functional requests and
:mod:`oxel.sim` for the simulated ECU::

    >>> import can, oxel, oxel.sim
    >>> ecu = oxel.sim.SimulatedEcu(can.Bus(interface="virtual", channel="quick"), 0x7E0, 0x7E8)
    >>> tester = oxel.Tester(can.Bus(interface="virtual", channel="quick"), 0x7E0, 0x7E8)
    >>> tester.diagnostic_session_control(3).p2_star_ms
    5000
    >>> tester.close(); ecu.close()
"""

from . import services
from .client import (AsciiCodec, BytesCodec, Codec, Response, RoutineResult, SessionInfo,
                     StructCodec, TransferResult)
from .dtc import Dtc, DtcCount, DtcList, DtcStatus, Snapshot
from .errors import (NRC_ERRORS, CancelledError, ClosedError, InvalidResponseError, LibraryError,
                     LibraryNotFoundError, NegativeResponseError, OxelError,
                     RequestTimeoutError, SendError, StatusError, nrc_name)
from .functional import FunctionalGroup, FunctionalResponses
from .tester import KeepAlive, Tester

# One exception per NRC: oxel.RequestOutOfRangeError, oxel.InvalidKeyError ...
globals().update({cls.__name__: cls for cls in NRC_ERRORS.values()})

# The release (CHANGELOG.md); the library it drives is liboxel.so.20231025.
__version__ = "1.0.0"

__all__ = [
    "Tester", "KeepAlive", "FunctionalGroup", "FunctionalResponses", "Response", "SessionInfo",
    "RoutineResult", "TransferResult", "Codec", "BytesCodec", "AsciiCodec", "StructCodec",
    "OxelError", "LibraryNotFoundError", "ClosedError", "StatusError", "RequestTimeoutError",
    "SendError", "CancelledError", "LibraryError", "NegativeResponseError",
    "InvalidResponseError", "nrc_name", "Dtc", "DtcCount", "DtcList", "DtcStatus", "Snapshot",
    "services",
] + sorted(cls.__name__ for cls in NRC_ERRORS.values())
