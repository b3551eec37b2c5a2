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

from . import errors
from . import services as services
from .client import AsciiCodec as AsciiCodec
from .client import BytesCodec as BytesCodec
from .client import Codec as Codec
from .client import Response as Response
from .client import RoutineResult as RoutineResult
from .client import SessionInfo as SessionInfo
from .client import StructCodec as StructCodec
from .client import TransferResult as TransferResult
from .dtc import Dtc as Dtc
from .dtc import DtcCount as DtcCount
from .dtc import DtcList as DtcList
from .dtc import DtcStatus as DtcStatus
from .dtc import Snapshot as Snapshot
# Every exception, one per NRC among them (oxel.RequestOutOfRangeError,
# oxel.InvalidKeyError ...): errors.__all__.
from .errors import *  # noqa: F401,F403
from .errors import NRC_ERRORS as NRC_ERRORS
from .functional import FunctionalGroup as FunctionalGroup
from .functional import FunctionalResponses as FunctionalResponses
from .tester import KeepAlive as KeepAlive
from .tester import Tester as Tester

# The release (CHANGELOG.md); the library it drives is liboxel.so.20231025.
__version__ = "1.0.0"

__all__ = [
    "Tester", "KeepAlive", "FunctionalGroup", "FunctionalResponses", "Response", "SessionInfo",
    "RoutineResult", "TransferResult", "Codec", "BytesCodec", "AsciiCodec", "StructCodec",
    "Dtc", "DtcCount", "DtcList", "DtcStatus", "Snapshot", "services",
]
__all__ += errors.__all__
