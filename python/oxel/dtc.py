# SPDX-License-Identifier: MIT
"""Diagnostic trouble codes as ReadDTCInformation (19) answers carry them:
the three-byte code with its SAE form, the status byte with its bits by
name, snapshot and extended data records.

    >>> dtc = Dtc(0x012345, DtcStatus(0x2F))
    >>> dtc.sae
    'P0123-45'
    >>> dtc.status.names
    ['testFailed', 'testFailedThisOperationCycle', 'pendingDTC', 'confirmedDTC', 'testFailedSinceLastClear']
"""

import enum
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional


class DtcStatus(enum.IntFlag):
    """The statusOfDTC byte of ISO 14229-1, bit by bit."""

    testFailed = 0x01
    testFailedThisOperationCycle = 0x02
    pendingDTC = 0x04
    confirmedDTC = 0x08
    testNotCompletedSinceLastClear = 0x10
    testFailedSinceLastClear = 0x20
    testNotCompletedThisOperationCycle = 0x40
    warningIndicatorRequested = 0x80

    @property
    def names(self) -> List[str]:
        """The names of the bits that are set, lowest first."""
        return [bit.name or "" for bit in DtcStatus if bit in self]


_SYSTEMS = "PCBU"  # powertrain, chassis, body, network


def sae_text(code: int) -> str:
    """'P0123-45' of the DTC 0x012345: the SAE J2012 form of its two high
    bytes (system letter, then four digits) and the failure type byte."""
    high, failure_type = code >> 8, code & 0xFF
    return "%s%d%03X-%02X" % (_SYSTEMS[high >> 14], (high >> 12) & 0x3, high & 0xFFF, failure_type)


@dataclass
class Snapshot:
    """One snapshot record: its number and {data identifier: value}."""

    record: int
    values: Dict[int, Any] = field(default_factory=dict)


@dataclass
class Dtc:
    """One DTC: ``code`` (three bytes as an int), ``status`` (DtcStatus),
    ``snapshots`` (Snapshot records, 19 04), ``extended`` ({record number:
    bytes}, 19 06), ``extended_merged`` (the record of unknown size that
    took the rest of a 19 06 answer for all records, with the records
    after it if there were any; None when every size was known)."""

    code: int
    status: DtcStatus
    snapshots: List[Snapshot] = field(default_factory=list)
    extended: Dict[int, bytes] = field(default_factory=dict)
    extended_merged: Optional[int] = None

    @property
    def sae(self) -> str:
        return sae_text(self.code)

    @property
    def failure_type(self) -> int:
        return self.code & 0xFF

    def __str__(self) -> str:
        return "%s (0x%06X) status 0x%02X %s" % (self.sae, self.code, self.status,
                                                 " ".join(self.status.names) or "-")


class DtcList(list):
    """The DTCs of an answer; ``availability_mask`` is the ECU's
    DTCStatusAvailabilityMask."""

    def __init__(self, dtcs=(), availability_mask: Optional[int] = None):
        super().__init__(dtcs)
        self.availability_mask = availability_mask


@dataclass
class DtcCount:
    """The answer to 19 01: how many DTCs match, the availability mask and
    the DTC format identifier."""

    count: int
    availability_mask: int
    format: int
