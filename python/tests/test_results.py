# SPDX-License-Identifier: MIT
"""Results that must be right: negative answers returned instead of raised,
the answer's own service in a negative response, wrong types refused before
anything is sent, transfers cut to what the transport carries, and values
out of range refused at the boundary."""

import math

import pytest

import oxel
import oxel.native

PATTERN = lambda n: bytes((i * 7 + 3) & 0xFF for i in range(n))  # noqa: E731


@pytest.mark.parametrize("sid,call", [
    (0x22, lambda t: t.read_data_by_identifier(0x1234, raise_negative=False)),
    (0x2E, lambda t: t.write_data_by_identifier(0x1234, b"\x01", raise_negative=False)),
    (0x10, lambda t: t.diagnostic_session_control(3, raise_negative=False)),
    (0x11, lambda t: t.ecu_reset(1, raise_negative=False)),
    (0x31, lambda t: t.routine_control(0xFF00, 1, raise_negative=False)),
    (0x27, lambda t: t.security_access(1, lambda level, seed: seed, raise_negative=False)),
])
def test_raise_negative_false_returns_the_negative_answer(nodes, sid, call):
    ecu = nodes.ecu()
    ecu.set_forced_nrc(sid, 0x22)
    rsp = call(nodes.tester())
    assert isinstance(rsp, oxel.Response)
    assert (rsp.positive, rsp.service, rsp.code, rsp.code_name) == (
        False, sid, 0x22, "conditionsNotCorrect")


def test_a_negative_answer_to_another_service_names_that_service(nodes):
    # With any_nrc the library ends the exchange on a negative answer to any
    # service; the answer, not the request, says which service it refuses.
    nodes.ecu(service=lambda req: b"\x7F\x10\x31" if req[0] == 0x22 else None)
    tester = nodes.tester(any_nrc=True)
    with pytest.raises(oxel.NegativeResponseError) as err:
        tester.read_data_by_identifier(0xF190)
    assert (err.value.service, err.value.nrc) == (0x10, 0x31)
    assert "DiagnosticSessionControl (0x10)" in str(err.value)
    assert "the request was ReadDataByIdentifier (22 F1 90)" in str(err.value)
    rsp = tester.request(0x22, b"\xF1\x90", raise_negative=False)
    assert (rsp.service, rsp.code, rsp.payload) == (0x10, 0x31, b"\x7F\x10\x31")


@pytest.mark.parametrize("call", [
    lambda t: t.write_data_by_identifier(0x1000, 4),
    lambda t: t.request(0x2E, 3),
    lambda t: t.routine_control(0x0203, 1, data=2),
    lambda t: t.download(0x0, 5),
    lambda t: t.security_access(1, lambda level, seed: 4),
    lambda t: t.read_data_by_identifier(0xF190, codec=7),
], ids=["write", "request", "routine", "download", "key", "codec"])
def test_an_int_where_bytes_belong_is_a_type_error(nodes, call):
    ecu = nodes.ecu(service=lambda req: b"\x67\x01\x11\x22" if req[:2] == b"\x27\x01" else None)
    tester = nodes.tester()
    with pytest.raises(TypeError):
        call(tester)
    assert all(r[:2] == b"\x27\x01" for r in ecu.requests())  # nothing else was sent


@pytest.mark.parametrize("call,error", [
    (lambda t: t.download(0x0, b"abc", max_block_length=2), ValueError),
    (lambda t: t.download(0x0, b"abc", max_block_length=-1), ValueError),
    (lambda t: t.download(0x0, b"abc", max_block_length="big"), TypeError),
    (lambda t: t.download(0x0, b"abc", progress="bar"), TypeError),
    (lambda t: t.upload(0x0, 3, progress=3), TypeError),
    (lambda t: t.get_dtc_extended_data_by_dtc_number(0x012345, data_size="1"), TypeError),
    (lambda t: t.get_dtc_snapshot_by_dtc_number(0x012345, codecs=[">H"]), TypeError),
], ids=["block 2", "block -1", "block str", "download progress", "upload progress",
        "extended sizes", "snapshot codecs"])
def test_arguments_are_checked_before_anything_is_sent(nodes, call, error):
    # A download refused after its 34 would leave the ECU in a download.
    ecu = nodes.ecu()
    with pytest.raises(error):
        call(nodes.tester())
    assert ecu.requests() == []


@pytest.mark.parametrize("iso_version,block,expected_blocks", [
    (None, 4094, 3),    # 2004 forms: at most 4095 bytes a message, 4094 = 6 + 7 * 584 fills its last frame
    (2016, 8192, 2),    # 2016 forms on classic CAN: the ECU's 8192 = 2 + 7 * 1170 (escape first frame)
])
def test_download_on_classic_can_cuts_blocks_to_the_transport(nodes, iso_version, block,
                                                              expected_blocks):
    ecu = nodes.ecu(max_block_length=8192)
    tester = nodes.tester(iso_version=iso_version)
    data = PATTERN(10000)
    result = tester.download(0x0, data)
    assert ecu.downloaded() == data
    assert (result.block_length, result.blocks) == (block, expected_blocks)


@pytest.mark.parametrize("call,exc", [
    (lambda n: n.tester().tester_present(period_s=math.inf), ValueError),
    (lambda n: n.tester().tester_present(period_s=math.nan), ValueError),
    (lambda n: n.tester(padding=7), ValueError),
    (lambda n: n.group(0x7DF, [(0x7E0, 0x7E8)], padding=3), ValueError),
    (lambda n: n.tester().cancel("x"), TypeError),
    (lambda n: n.tester().cancel(-1), ValueError),
    (lambda n: n.tester(iso_version=2010), ValueError),
    (lambda n: n.tester(fd=True, iso_version=2004), ValueError),
    (lambda n: n.tester(timeout_ms=1.5), TypeError),
    (lambda n: n.ecu().wait_for_requests(-1), ValueError),
    (lambda n: n.ecu().wait_for_requests(1, timeout_s=-1), ValueError),
    (lambda n: n.ecu().wait_idle("soon"), TypeError),
])
def test_values_out_of_range_are_refused(nodes, call, exc):
    with pytest.raises(exc):
        call(nodes)


def test_log_records_and_messages_name_the_service_identifiers_and_limit(nodes, caplog):
    ecu = nodes.ecu()
    tester = nodes.tester(timeout_ms=100, pending_timeout_ms=300)
    caplog.set_level("DEBUG", logger="oxel")
    tester.read_data_by_identifier(0xF190)
    records = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "oxel"]
    assert records == [("DEBUG", "0x7E0: request 22 f1 90"),
                       ("DEBUG", "0x7E8: answer 62 f1 90 " + b"OXELSIMECU0000001".hex(" "))]

    caplog.clear()
    ecu.configure(silent=True)
    with pytest.raises(oxel.RequestTimeoutError) as err:
        tester.read_data_by_identifier(0xF190)
    assert str(err.value) == ("ReadDataByIdentifier (22 F1 90) on 0x7E0: no answer on 0x7E8 within"
                              " P2 100 ms (P2* 300 ms after a response pending)")
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.levelname == "WARNING"] == [
        ("WARNING", str(err.value))]

    caplog.clear()
    ecu.configure(silent=False)
    ecu.set_forced_nrc(0x2E, 0x33)
    with pytest.raises(oxel.SecurityAccessDeniedError, match=r"WriteDataByIdentifier \(2E 01 00"):
        tester.write_data_by_identifier(0x0100, b"\x01")
    assert any(r.levelname == "WARNING" and "securityAccessDenied" in r.getMessage()
               for r in caplog.records)


def test_a_send_failure_names_the_request_and_the_identifier():
    from test_tester import FailingBus
    with oxel.Tester(FailingBus(), 0x7E0, 0x7E8) as tester:
        with pytest.raises(oxel.SendError, match=r"RoutineControl \(31 01 FF 00\) on 0x7E0: 4 bytes"
                           r" could not be sent"):
            tester.routine_control(0xFF00)


def test_every_exception_is_exported_and_each_nrc_has_its_class():
    # The classes are written out (a type checker sees them), so the export
    # list and the NRC table are checked against them here.
    defined = {name for name, obj in vars(oxel.errors).items()
               if isinstance(obj, type) and issubclass(obj, oxel.OxelError)}
    assert set(oxel.errors.__all__) == defined | {"nrc_name"}
    assert all(getattr(oxel, name) is getattr(oxel.errors, name) for name in oxel.errors.__all__)
    for code, cls in oxel.NRC_ERRORS.items():
        assert cls.nrc_code == code and oxel.nrc_name(code) + "Error" == (
            cls.__name__[0].lower() + cls.__name__[1:])
        rsp = oxel.Response(0x22, False, code=code)
        assert type(oxel.NegativeResponseError(rsp)) is cls
    assert (oxel.nrc_name(0x31), oxel.nrc_name(0x40), oxel.nrc_name(0xF5), oxel.nrc_name(0xA0)) == (
        "requestOutOfRange", "reservedByExtendedDataLinkSecurity",
        "vehicleManufacturerSpecificConditionsNotCorrect", "ISOSAEReserved")
