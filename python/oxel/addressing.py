# SPDX-License-Identifier: MIT
"""Extended and mixed addressing, with the keywords python-can-isotp uses.

Vehicles with a central gateway address their ECUs through the first data
byte of every frame:

- ``addressing="extended"``: byte 0 is the target address. One node sends
  *target_address* (the other side's address) in front of every frame and
  takes only frames whose byte 0 is *source_address* (its own). A tester
  talks to ECU 0x12 behind the gateway's identifier 0x6F1 with
  ``tx_id=0x6F1, rx_id=0x612, target_address=0x12, source_address=0xF1``.
- ``addressing="mixed"``: byte 0 is the address extension
  *address_extension*, both ways, on 11-bit identifiers or on the 29-bit
  identifiers 0x18CE<TA><SA>: give those as tx_id and rx_id, or leave them
  out and give *target_address* and *source_address* to build them
  (tx_id 0x18CE<target><source>, rx_id 0x18CE<source><target>).
- ``addressing="normal"`` (the default): the identifier alone addresses.

Each node names the addresses from its own side, as python-can-isotp does:
the tester's target is the ECU, the simulated ECU's target is the tester.
"""

from typing import Literal, NamedTuple, Optional

from . import native

#: The addressing a node takes: "normal", "extended" or "mixed".
Addressing = Literal["normal", "extended", "mixed"]

#: The upper bits of the 29-bit identifiers of mixed addressing:
#: 0x18CE<TA><SA> physical, 0x18CD<TA><SA> functional.
MIXED_29_PHYSICAL = 0x18CE0000
MIXED_29_FUNCTIONAL = 0x18CD0000


def mixed_29bit_id(target_address: int, source_address: int, functional: bool = False) -> int:
    """The 29-bit identifier 0x18CE<TA><SA> (0x18CD<TA><SA> functional) of
    frames a node with these addresses sends."""
    base = MIXED_29_FUNCTIONAL if functional else MIXED_29_PHYSICAL
    return (base | native.check_uint(target_address, 8, "target_address") << 8
            | native.check_uint(source_address, 8, "source_address"))


class NodeAddressing(NamedTuple):
    """One node's addressing, checked: the library's mode, the address
    bytes (0 where a mode has none) and the identifiers."""

    name: str
    mode: int
    target_address: int
    source_address: int
    address_extension: int
    tx_id: int
    rx_id: int

    @property
    def pci_offset(self) -> int:
        """Bytes in front of the protocol control information of a frame."""
        return 0 if self.mode == native.ADDRESSING_NORMAL else 1

    @property
    def sent_byte(self) -> Optional[int]:
        """Byte 0 of the frames this node sends, None in normal addressing."""
        if self.mode == native.ADDRESSING_EXTENDED:
            return self.target_address
        if self.mode == native.ADDRESSING_MIXED:
            return self.address_extension
        return None

    @property
    def taken_byte(self) -> Optional[int]:
        """Byte 0 a frame must carry to be this node's, None in normal
        addressing."""
        if self.mode == native.ADDRESSING_EXTENDED:
            return self.source_address
        if self.mode == native.ADDRESSING_MIXED:
            return self.address_extension
        return None

    def is_ours(self, data: bytes) -> bool:
        """Whether a frame's data belong to this node's connection."""
        taken = self.taken_byte
        return taken is None or (len(data) > 0 and data[0] == taken)

    def apply(self, inst: "native.Instance", keep_alive_address: Optional[int] = None) -> None:
        """Gives the library instance this addressing (normal addressing
        leaves it as it is); the keep-alive addresses the same node unless
        *keep_alive_address* says otherwise."""
        if self.mode == native.ADDRESSING_NORMAL:
            return
        sent = self.sent_byte
        inst.set_addressing(self.mode, self.target_address, self.source_address,
                            self.address_extension,
                            sent if keep_alive_address is None else keep_alive_address)

    def describe(self) -> str:
        """" extended ta=12 sa=F1", " mixed ae=5A" or "" for the reprs."""
        if self.mode == native.ADDRESSING_EXTENDED:
            return " extended ta=%02X sa=%02X" % (self.target_address, self.source_address)
        if self.mode == native.ADDRESSING_MIXED:
            return " mixed ae=%02X" % self.address_extension
        return ""


def _address(value: Optional[int], name: str) -> Optional[int]:
    return None if value is None else native.check_uint(value, 8, name)


def resolve(addressing: str, tx_id: Optional[int], rx_id: Optional[int],
            target_address: Optional[int], source_address: Optional[int],
            address_extension: Optional[int], tx_name: str = "tx_id",
            rx_name: str = "rx_id") -> NodeAddressing:
    """Checks one node's addressing keywords and builds the 29-bit mixed
    identifiers where they are left out. ValueError or TypeError for a
    keyword missing, out of range or without a meaning in the mode."""
    if addressing not in native.ADDRESSING_MODES:
        raise ValueError("addressing must be 'normal', 'extended' or 'mixed', not %r"
                         % (addressing,))
    ta = _address(target_address, "target_address")
    sa = _address(source_address, "source_address")
    ae = _address(address_extension, "address_extension")
    if addressing == "normal" and (ta, sa, ae) != (None, None, None):
        raise ValueError("target_address, source_address and address_extension need"
                         " addressing='extended' or 'mixed'")
    if addressing == "extended":
        if ta is None or sa is None:
            raise ValueError("addressing='extended' needs target_address and source_address")
        if ae is not None:
            raise ValueError("address_extension belongs to addressing='mixed'")
    if addressing == "mixed":
        if ae is None:
            raise ValueError("addressing='mixed' needs address_extension")
        if (ta is None) != (sa is None):
            raise ValueError("mixed addressing builds its 29-bit identifiers from target_address"
                             " and source_address together")
        if ta is not None and sa is not None:
            if tx_id is not None or rx_id is not None:
                raise ValueError("give either %s and %s or target_address and source_address,"
                                 " which build them" % (tx_name, rx_name))
            tx_id, rx_id = mixed_29bit_id(ta, sa), mixed_29bit_id(sa, ta)
    if tx_id is None or rx_id is None:
        raise TypeError("%s and %s are needed (with addressing=%r)" % (tx_name, rx_name,
                                                                       addressing))
    return NodeAddressing(addressing, native.ADDRESSING_MODES[addressing], ta or 0, sa or 0,
                          ae or 0, native.check_id(tx_id, tx_name), native.check_id(rx_id, rx_name))
