# SPDX-License-Identifier: MIT
"""The exceptions of the oxel package.

Every exception derives from OxelError. Outcomes of a request that the
library reports with a status word (timeout, send fail, cancel, other error)
are StatusError subclasses carrying ``status`` (the number) and ``word``
(the library's word for it); a negative response is NegativeResponseError
carrying the NRC and its ISO 14229 name.
"""

from .services import describe, service_name

#: The library's word for each status code (as its log prints them).
STATUS_WORDS = {
    0: "OK",
    1: "timeout",
    2: "send fail",
    3: "cancel",
    4: "suppress response",
    100: "other error",
}

#: ISO 14229-1 negative response codes and their names.
NRC_NAMES = {
    0x10: "generalReject",
    0x11: "serviceNotSupported",
    0x12: "subFunctionNotSupported",
    0x13: "incorrectMessageLengthOrInvalidFormat",
    0x14: "responseTooLong",
    0x21: "busyRepeatRequest",
    0x22: "conditionsNotCorrect",
    0x24: "requestSequenceError",
    0x25: "noResponseFromSubnetComponent",
    0x26: "failurePreventsExecutionOfRequestedAction",
    0x31: "requestOutOfRange",
    0x33: "securityAccessDenied",
    0x34: "authenticationRequired",
    0x35: "invalidKey",
    0x36: "exceedNumberOfAttempts",
    0x37: "requiredTimeDelayNotExpired",
    0x70: "uploadDownloadNotAccepted",
    0x71: "transferDataSuspended",
    0x72: "generalProgrammingFailure",
    0x73: "wrongBlockSequenceCounter",
    0x78: "requestCorrectlyReceivedResponsePending",
    0x7E: "subFunctionNotSupportedInActiveSession",
    0x7F: "serviceNotSupportedInActiveSession",
    0x81: "rpmTooHigh",
    0x82: "rpmTooLow",
    0x83: "engineIsRunning",
    0x84: "engineIsNotRunning",
    0x85: "engineRunTimeTooLow",
    0x86: "temperatureTooHigh",
    0x87: "temperatureTooLow",
    0x88: "vehicleSpeedTooHigh",
    0x89: "vehicleSpeedTooLow",
    0x8A: "throttlePedalTooHigh",
    0x8B: "throttlePedalTooLow",
    0x8C: "transmissionRangeNotInNeutral",
    0x8D: "transmissionRangeNotInGear",
    0x8F: "brakeSwitchesNotClosed",
    0x90: "shifterLeverNotInPark",
    0x91: "torqueConverterClutchLocked",
    0x92: "voltageTooHigh",
    0x93: "voltageTooLow",
}


def nrc_name(nrc):
    """The ISO 14229 name of a negative response code ("0xNN" reserved ones
    are named by range)."""
    if nrc in NRC_NAMES:
        return NRC_NAMES[nrc]
    if 0x38 <= nrc <= 0x4F:
        return "reservedByExtendedDataLinkSecurity"
    if 0xF0 <= nrc <= 0xFE:
        return "vehicleManufacturerSpecificConditionsNotCorrect"
    return "reserved"


class OxelError(Exception):
    """Base of every exception raised by the oxel package."""


class LibraryNotFoundError(OxelError, OSError):
    """The shared library could not be loaded; ``tried`` lists every place
    with the reason it failed."""

    def __init__(self, message, tried):
        super().__init__(message)
        self.tried = list(tried)


class ClosedError(OxelError, ValueError):
    """The instance, tester or simulated ECU was closed."""


class StatusError(OxelError):
    """A request ended with a status other than OK; ``status`` is the
    library's status code, ``word`` its word."""

    def __init__(self, status, message=None):
        self.status = status
        self.word = STATUS_WORDS.get(status, "")
        super().__init__(message or "request ended with status %d (%s)" % (status, self.word))


class RequestTimeoutError(StatusError, TimeoutError):
    """No complete response within the time limit (status 1, "timeout")."""


class SendError(StatusError):
    """The request or a flow control frame could not be sent (status 2,
    "send fail"): the bus refused a frame, or the peer's flow control was
    missing or refused."""


class CancelledError(StatusError):
    """The request was ended by cancel() / stop() (status 3, "cancel")."""


class LibraryError(StatusError):
    """The library could not run the exchange at all (status 100)."""


_STATUS_ERRORS = {1: RequestTimeoutError, 2: SendError, 3: CancelledError, 100: LibraryError}


def status_error(status, message=None):
    """The exception for a status code that is not OK or suppressed."""
    return _STATUS_ERRORS.get(status, StatusError)(status, message)


class NegativeResponseError(OxelError):
    """The ECU answered 7F <service> <nrc>. ``service`` is the service the
    answer names, ``nrc`` the code, ``nrc_name`` its name, ``response`` the
    Response, ``request`` the request's bytes (when known).

    Each NRC of ISO 14229-1 has a subclass named after it
    (RequestOutOfRangeError, ConditionsNotCorrectError, InvalidKeyError ...),
    so that ``except oxel.RequestOutOfRangeError`` catches just that one;
    raising NegativeResponseError(response) makes the subclass of the
    response's code."""

    nrc_code = None  # the code of a subclass

    def __new__(cls, response, request=None):
        if cls is NegativeResponseError:
            cls = NRC_ERRORS.get(response.code, cls)
        return super().__new__(cls)

    def __init__(self, response, request=None):
        self.response = response
        self.request = request
        self.service = response.service
        self.nrc = response.code
        self.nrc_name = response.code_name
        message = "negative response to %s: NRC 0x%02X (%s)" % (
            service_name(self.service) + " (0x%02X)" % self.service, self.nrc, self.nrc_name)
        if request:
            message += "; the request was %s" % describe(request[0], request[1:])
        super().__init__(message)

    def __reduce__(self):
        return (NegativeResponseError, (self.response, self.request))


def _error_name(nrc_name):
    return nrc_name[0].upper() + nrc_name[1:] + "Error"


#: {nrc: the NegativeResponseError subclass of that code}
NRC_ERRORS = {
    code: type(_error_name(name), (NegativeResponseError,), {
        "nrc_code": code, "__doc__": "NRC 0x%02X %s." % (code, name), "__module__": __name__})
    for code, name in NRC_NAMES.items()
}
globals().update({cls.__name__: cls for cls in NRC_ERRORS.values()})


class InvalidResponseError(OxelError):
    """A positive response that does not fit the request (wrong echo, too
    short, undecodable data); ``response`` is the Response."""

    def __init__(self, message, response=None):
        super().__init__(message)
        self.response = response
