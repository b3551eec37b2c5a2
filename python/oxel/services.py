# SPDX-License-Identifier: MIT
"""The services of UDS (ISO 14229-1), and the words messages use to say
which request failed ("ReadDataByIdentifier (22 F1 90)").

SERVICES is the package's one table of them: each service's name and
whether its requests carry a sub-function byte."""

from typing import Dict, FrozenSet, Tuple

#: {service identifier: (name, whether the first request byte is a
#: sub-function, whose bit 7 is the suppressPosRspMsgIndicationBit)}.
SERVICES: Dict[int, Tuple[str, bool]] = {
    0x10: ("DiagnosticSessionControl", True),
    0x11: ("ECUReset", True),
    0x14: ("ClearDiagnosticInformation", False),
    0x19: ("ReadDTCInformation", True),
    0x22: ("ReadDataByIdentifier", False),
    0x23: ("ReadMemoryByAddress", False),
    0x24: ("ReadScalingDataByIdentifier", False),
    0x27: ("SecurityAccess", True),
    0x28: ("CommunicationControl", True),
    0x29: ("Authentication", True),
    0x2A: ("ReadDataByPeriodicIdentifier", False),
    0x2C: ("DynamicallyDefineDataIdentifier", True),
    0x2E: ("WriteDataByIdentifier", False),
    0x2F: ("InputOutputControlByIdentifier", False),
    0x31: ("RoutineControl", True),
    0x34: ("RequestDownload", False),
    0x35: ("RequestUpload", False),
    0x36: ("TransferData", False),
    0x37: ("RequestTransferExit", False),
    0x38: ("RequestFileTransfer", False),
    0x3D: ("WriteMemoryByAddress", False),
    0x3E: ("TesterPresent", True),
    0x83: ("AccessTimingParameter", True),
    0x84: ("SecuredDataTransmission", False),
    0x85: ("ControlDTCSetting", True),
    0x86: ("ResponseOnEvent", True),
    0x87: ("LinkControl", True),
}

#: {service identifier: name}
SERVICE_NAMES: Dict[int, str] = {sid: name for sid, (name, _) in SERVICES.items()}

#: The services whose first request byte is a sub-function.
SUB_FUNCTION_SERVICES: FrozenSet[int] = frozenset(
    sid for sid, (_, sub_function) in SERVICES.items() if sub_function)


def service_name(sid: int) -> str:
    return SERVICE_NAMES.get(sid, "service 0x%02X" % sid)


def describe(sid: int, data: bytes = b"", shown: int = 4) -> str:
    """'ReadDataByIdentifier (22 F1 90)': the service by name and the first
    bytes of the request, which carry its identifiers."""
    head = bytes([sid]) + bytes(data[:shown])
    more = " ..." if len(data) > shown else ""
    return "%s (%s%s)" % (service_name(sid), head.hex(" ").upper(), more)


def suppresses_positive_answer(message: bytes) -> bool:
    """True when the request *message* asks for no positive answer: a
    service with a sub-function whose bit 7 is set."""
    return len(message) >= 2 and message[0] in SUB_FUNCTION_SERVICES and bool(message[1] & 0x80)
