# SPDX-License-Identifier: MIT
"""The names of UDS services, and the words messages use to say which request
failed ("ReadDataByIdentifier (22 F1 90)")."""

from typing import Dict

#: ISO 14229-1 service identifiers and their names.
SERVICE_NAMES: Dict[int, str] = {
    0x10: "DiagnosticSessionControl",
    0x11: "ECUReset",
    0x14: "ClearDiagnosticInformation",
    0x19: "ReadDTCInformation",
    0x22: "ReadDataByIdentifier",
    0x23: "ReadMemoryByAddress",
    0x27: "SecurityAccess",
    0x28: "CommunicationControl",
    0x2C: "DynamicallyDefineDataIdentifier",
    0x2E: "WriteDataByIdentifier",
    0x2F: "InputOutputControlByIdentifier",
    0x31: "RoutineControl",
    0x34: "RequestDownload",
    0x35: "RequestUpload",
    0x36: "TransferData",
    0x37: "RequestTransferExit",
    0x3D: "WriteMemoryByAddress",
    0x3E: "TesterPresent",
    0x83: "AccessTimingParameter",
    0x85: "ControlDTCSetting",
    0x87: "LinkControl",
}


def service_name(sid: int) -> str:
    return SERVICE_NAMES.get(sid, "service 0x%02X" % sid)


def describe(sid: int, data: bytes = b"", shown: int = 4) -> str:
    """'ReadDataByIdentifier (22 F1 90)': the service by name and the first
    bytes of the request, which carry its identifiers."""
    head = bytes([sid]) + bytes(data[:shown])
    more = " ..." if len(data) > shown else ""
    return "%s (%s%s)" % (service_name(sid), head.hex(" ").upper(), more)

#: The services whose first request byte is a sub-function with the
#: suppressPosRspMsgIndicationBit (bit 7).
SUB_FUNCTION_SERVICES = frozenset(
    (0x10, 0x11, 0x19, 0x27, 0x28, 0x29, 0x2C, 0x31, 0x3E, 0x83, 0x84, 0x85, 0x86, 0x87))


def suppresses_positive_answer(message: bytes) -> bool:
    """True when the request *message* asks for no positive answer: a
    service with a sub-function whose bit 7 is set."""
    return len(message) >= 2 and message[0] in SUB_FUNCTION_SERVICES and bool(message[1] & 0x80)
