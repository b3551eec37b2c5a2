# SPDX-License-Identifier: MIT
"""The exceptions of the oxel package.

Every exception derives from OxelError. Outcomes of a request that the
library reports with a status word (timeout, send fail, cancel, other error)
are StatusError subclasses carrying ``status`` (the number) and ``word``
(the library's word for it); a negative response is NegativeResponseError
carrying the NRC and its ISO 14229 name, raised as the subclass of its NRC.

The NRC subclasses below are the package's table of negative response
codes: each names its code, and its name gives the code's ISO 14229-1 name
(RequestOutOfRangeError: 0x31 requestOutOfRange).
"""

from typing import TYPE_CHECKING, Dict, Iterable, Optional, Tuple, Type

from .services import describe, service_name

if TYPE_CHECKING:  # pragma: no cover - client imports this module
    from .client import Response

__all__ = [
    "OxelError", "LibraryNotFoundError", "ClosedError", "StatusError", "RequestTimeoutError",
    "SendError", "CancelledError", "LibraryError", "NegativeResponseError",
    "InvalidResponseError", "nrc_name",
    "GeneralRejectError", "ServiceNotSupportedError", "SubFunctionNotSupportedError",
    "IncorrectMessageLengthOrInvalidFormatError", "ResponseTooLongError", "BusyRepeatRequestError",
    "ConditionsNotCorrectError", "RequestSequenceErrorError", "NoResponseFromSubnetComponentError",
    "FailurePreventsExecutionOfRequestedActionError", "RequestOutOfRangeError",
    "SecurityAccessDeniedError", "AuthenticationRequiredError", "InvalidKeyError",
    "ExceedNumberOfAttemptsError", "RequiredTimeDelayNotExpiredError",
    "CertificateVerificationFailedInvalidTimePeriodError",
    "CertificateVerificationFailedInvalidSignatureError",
    "CertificateVerificationFailedInvalidChainOfTrustError",
    "CertificateVerificationFailedInvalidTypeError",
    "CertificateVerificationFailedInvalidFormatError",
    "CertificateVerificationFailedInvalidContentError",
    "CertificateVerificationFailedInvalidScopeError",
    "CertificateVerificationFailedInvalidCertificateError", "OwnershipVerificationFailedError",
    "ChallengeCalculationFailedError", "SettingAccessRightsFailedError",
    "SessionKeyCreationOrDerivationFailedError", "ConfigurationDataUsageFailedError",
    "DeAuthenticationFailedError", "UploadDownloadNotAcceptedError", "TransferDataSuspendedError",
    "GeneralProgrammingFailureError", "WrongBlockSequenceCounterError",
    "RequestCorrectlyReceivedResponsePendingError", "SubFunctionNotSupportedInActiveSessionError",
    "ServiceNotSupportedInActiveSessionError", "RpmTooHighError", "RpmTooLowError",
    "EngineIsRunningError", "EngineIsNotRunningError", "EngineRunTimeTooLowError",
    "TemperatureTooHighError", "TemperatureTooLowError", "VehicleSpeedTooHighError",
    "VehicleSpeedTooLowError", "ThrottlePedalTooHighError", "ThrottlePedalTooLowError",
    "TransmissionRangeNotInNeutralError", "TransmissionRangeNotInGearError",
    "BrakeSwitchesNotClosedError", "ShifterLeverNotInParkError",
    "TorqueConverterClutchLockedError", "VoltageTooHighError", "VoltageTooLowError",
    "ResourceTemporarilyNotAvailableError",
]

#: The library's word for each status code (as its log prints them).
STATUS_WORDS = {
    0: "OK",
    1: "timeout",
    2: "send fail",
    3: "cancel",
    4: "suppress response",
    100: "other error",
}

#: Why this side stopped a request with OXEL_Stop: cancel() or close(),
#: Ctrl-C, or the request's overall time limit.
STOP_CANCEL = "cancel"
STOP_INTERRUPT = "interrupt"
STOP_DEADLINE = "deadline"


class OxelError(Exception):
    """Base of every exception raised by the oxel package."""


class LibraryNotFoundError(OxelError, OSError):
    """The shared library could not be loaded; ``tried`` lists every place
    with the reason it failed."""

    def __init__(self, message: str, tried: Iterable[str]) -> None:
        super().__init__(message)
        self.tried = list(tried)


class ClosedError(OxelError, ValueError):
    """The instance, tester or simulated ECU was closed."""


class StatusError(OxelError):
    """A request ended with a status other than OK; ``status`` is the
    library's status code, ``word`` its word, ``stopped_by`` why this side
    stopped the request (STOP_CANCEL, STOP_INTERRUPT, STOP_DEADLINE), None
    when it did not."""

    def __init__(self, status: int, message: Optional[str] = None,
                 stopped_by: Optional[str] = None) -> None:
        self.status = status
        self.word = STATUS_WORDS.get(status, "")
        self.stopped_by = stopped_by
        super().__init__(message or "request ended with status %d (%s)" % (status, self.word))


class RequestTimeoutError(StatusError, TimeoutError):
    """No complete response within the time limit (status 1, "timeout")."""


class SendError(StatusError):
    """The request or a flow control frame could not be sent (status 2,
    "send fail"). The message names the cause; when the bus refused a frame,
    python-can's exception is the ``__cause__``."""


class CancelledError(StatusError):
    """The request was ended by cancel() / stop() / Ctrl-C (status 3,
    "cancel")."""


class LibraryError(StatusError):
    """The library could not run the exchange at all (status 100)."""


_STATUS_ERRORS: Dict[int, Type[StatusError]] = {
    1: RequestTimeoutError, 2: SendError, 3: CancelledError, 100: LibraryError}


def status_error(status: int, message: Optional[str] = None,
                 stopped_by: Optional[str] = None) -> StatusError:
    """The exception for a status code that is not OK or suppressed."""
    return _STATUS_ERRORS.get(status, StatusError)(status, message, stopped_by)


class NegativeResponseError(OxelError):
    """The ECU answered 7F <service> <nrc>. ``service`` is the service the
    answer names, ``nrc`` the code, ``nrc_name`` its name, ``response`` the
    Response, ``request`` the request's bytes (when known).

    Each NRC of ISO 14229-1 has a subclass named after it
    (RequestOutOfRangeError, ConditionsNotCorrectError, InvalidKeyError ...),
    so that ``except oxel.RequestOutOfRangeError`` catches just that one;
    raising NegativeResponseError(response) makes the subclass of the
    response's code."""

    nrc_code: Optional[int] = None  # the code of a subclass

    def __new__(cls, response: "Response", request: Optional[bytes] = None
                ) -> "NegativeResponseError":
        if cls is NegativeResponseError and response.code is not None:
            cls = NRC_ERRORS.get(response.code, cls)
        return super().__new__(cls)

    def __init__(self, response: "Response", request: Optional[bytes] = None) -> None:
        self.response = response
        self.request = request
        self.service = response.service
        self.nrc: int = response.code or 0  # a negative answer has its code
        self.nrc_name = response.code_name
        message = "negative response to %s: NRC 0x%02X (%s)" % (
            service_name(self.service) + " (0x%02X)" % self.service, self.nrc, self.nrc_name)
        if request:
            message += "; the request was %s" % describe(request[0], request[1:])
        super().__init__(message)

    def __reduce__(self) -> Tuple[type, Tuple["Response", Optional[bytes]]]:
        return (NegativeResponseError, (self.response, self.request))

class GeneralRejectError(NegativeResponseError):
    nrc_code = 0x10


class ServiceNotSupportedError(NegativeResponseError):
    nrc_code = 0x11


class SubFunctionNotSupportedError(NegativeResponseError):
    nrc_code = 0x12


class IncorrectMessageLengthOrInvalidFormatError(NegativeResponseError):
    nrc_code = 0x13


class ResponseTooLongError(NegativeResponseError):
    nrc_code = 0x14


class BusyRepeatRequestError(NegativeResponseError):
    nrc_code = 0x21


class ConditionsNotCorrectError(NegativeResponseError):
    nrc_code = 0x22


class RequestSequenceErrorError(NegativeResponseError):
    nrc_code = 0x24


class NoResponseFromSubnetComponentError(NegativeResponseError):
    nrc_code = 0x25


class FailurePreventsExecutionOfRequestedActionError(NegativeResponseError):
    nrc_code = 0x26


class RequestOutOfRangeError(NegativeResponseError):
    nrc_code = 0x31


class SecurityAccessDeniedError(NegativeResponseError):
    nrc_code = 0x33


class AuthenticationRequiredError(NegativeResponseError):
    nrc_code = 0x34


class InvalidKeyError(NegativeResponseError):
    nrc_code = 0x35


class ExceedNumberOfAttemptsError(NegativeResponseError):
    nrc_code = 0x36


class RequiredTimeDelayNotExpiredError(NegativeResponseError):
    nrc_code = 0x37


class CertificateVerificationFailedInvalidTimePeriodError(NegativeResponseError):
    nrc_code = 0x50


class CertificateVerificationFailedInvalidSignatureError(NegativeResponseError):
    nrc_code = 0x51


class CertificateVerificationFailedInvalidChainOfTrustError(NegativeResponseError):
    nrc_code = 0x52


class CertificateVerificationFailedInvalidTypeError(NegativeResponseError):
    nrc_code = 0x53


class CertificateVerificationFailedInvalidFormatError(NegativeResponseError):
    nrc_code = 0x54


class CertificateVerificationFailedInvalidContentError(NegativeResponseError):
    nrc_code = 0x55


class CertificateVerificationFailedInvalidScopeError(NegativeResponseError):
    nrc_code = 0x56


class CertificateVerificationFailedInvalidCertificateError(NegativeResponseError):
    nrc_code = 0x57


class OwnershipVerificationFailedError(NegativeResponseError):
    nrc_code = 0x58


class ChallengeCalculationFailedError(NegativeResponseError):
    nrc_code = 0x59


class SettingAccessRightsFailedError(NegativeResponseError):
    nrc_code = 0x5A


class SessionKeyCreationOrDerivationFailedError(NegativeResponseError):
    nrc_code = 0x5B


class ConfigurationDataUsageFailedError(NegativeResponseError):
    nrc_code = 0x5C


class DeAuthenticationFailedError(NegativeResponseError):
    nrc_code = 0x5D


class UploadDownloadNotAcceptedError(NegativeResponseError):
    nrc_code = 0x70


class TransferDataSuspendedError(NegativeResponseError):
    nrc_code = 0x71


class GeneralProgrammingFailureError(NegativeResponseError):
    nrc_code = 0x72


class WrongBlockSequenceCounterError(NegativeResponseError):
    nrc_code = 0x73


class RequestCorrectlyReceivedResponsePendingError(NegativeResponseError):
    nrc_code = 0x78


class SubFunctionNotSupportedInActiveSessionError(NegativeResponseError):
    nrc_code = 0x7E


class ServiceNotSupportedInActiveSessionError(NegativeResponseError):
    nrc_code = 0x7F


class RpmTooHighError(NegativeResponseError):
    nrc_code = 0x81


class RpmTooLowError(NegativeResponseError):
    nrc_code = 0x82


class EngineIsRunningError(NegativeResponseError):
    nrc_code = 0x83


class EngineIsNotRunningError(NegativeResponseError):
    nrc_code = 0x84


class EngineRunTimeTooLowError(NegativeResponseError):
    nrc_code = 0x85


class TemperatureTooHighError(NegativeResponseError):
    nrc_code = 0x86


class TemperatureTooLowError(NegativeResponseError):
    nrc_code = 0x87


class VehicleSpeedTooHighError(NegativeResponseError):
    nrc_code = 0x88


class VehicleSpeedTooLowError(NegativeResponseError):
    nrc_code = 0x89


class ThrottlePedalTooHighError(NegativeResponseError):
    nrc_code = 0x8A


class ThrottlePedalTooLowError(NegativeResponseError):
    nrc_code = 0x8B


class TransmissionRangeNotInNeutralError(NegativeResponseError):
    nrc_code = 0x8C


class TransmissionRangeNotInGearError(NegativeResponseError):
    nrc_code = 0x8D


class BrakeSwitchesNotClosedError(NegativeResponseError):
    nrc_code = 0x8F


class ShifterLeverNotInParkError(NegativeResponseError):
    nrc_code = 0x90


class TorqueConverterClutchLockedError(NegativeResponseError):
    nrc_code = 0x91


class VoltageTooHighError(NegativeResponseError):
    nrc_code = 0x92


class VoltageTooLowError(NegativeResponseError):
    nrc_code = 0x93


class ResourceTemporarilyNotAvailableError(NegativeResponseError):
    nrc_code = 0x94


def _iso_name(cls: Type[NegativeResponseError]) -> str:
    """requestOutOfRange of RequestOutOfRangeError."""
    name = cls.__name__[:-len("Error")]
    return name[0].lower() + name[1:]


#: {nrc: the NegativeResponseError subclass of that code}
NRC_ERRORS: Dict[int, Type[NegativeResponseError]] = {
    cls.nrc_code: cls for cls in NegativeResponseError.__subclasses__()
    if cls.nrc_code is not None}
#: ISO 14229-1 negative response codes and their names (0x00 names the
#: positive answer, which the code table lists first).
NRC_NAMES: Dict[int, str] = dict(
    [(0x00, "positiveResponse")] + [(code, _iso_name(cls)) for code, cls in NRC_ERRORS.items()])
for _code, _cls in NRC_ERRORS.items():
    _cls.__doc__ = "NRC 0x%02X %s." % (_code, NRC_NAMES[_code])
del _code, _cls

#: The ranges of codes named as a whole: (first, last, name).
NRC_RANGES: Tuple[Tuple[int, int, str], ...] = (
    (0x38, 0x4F, "reservedByExtendedDataLinkSecurity"),
    (0xF0, 0xFE, "vehicleManufacturerSpecificConditionsNotCorrect"),
)


def nrc_name(nrc: int) -> str:
    """The ISO 14229 name of a negative response code; codes without a name
    of their own are named by their range ("ISOSAEReserved" otherwise)."""
    if nrc in NRC_NAMES:
        return NRC_NAMES[nrc]
    for first, last, name in NRC_RANGES:
        if first <= nrc <= last:
            return name
    return "ISOSAEReserved"


class InvalidResponseError(OxelError):
    """A positive response that does not fit the request (wrong echo, too
    short, undecodable data); ``response`` is the Response."""

    def __init__(self, message: str, response: "Optional[Response]" = None) -> None:
        super().__init__(message)
        self.response = response
