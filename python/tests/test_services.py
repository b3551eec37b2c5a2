# SPDX-License-Identifier: MIT
"""The service table: each service's request bytes and decoded answer, against
the simulated ECU where it has the service (DTC memory, 28, 85, several DIDs
in one 22) and a scripted python-can-isotp server otherwise; each service's
negative answers as the exception of their NRC; the overall time limit, the
response-pending callback and the server's timing."""

import threading
import time

import pytest

import oxel
from oxel.dtc import DtcStatus

# -- against the simulated ECU's own services ---------------------------------------


def test_dtc_services_read_the_ecus_dtc_memory(nodes):
    nodes.ecu()
    tester = nodes.tester(data_identifiers={0x0101: ">H", 0x0102: "B"})
    count = tester.get_number_of_dtc_by_status_mask(0x08)
    assert (count.count, count.availability_mask) == (2, 0xFF)

    confirmed = tester.get_dtc_by_status_mask(DtcStatus.confirmedDTC)
    assert [(d.code, d.sae) for d in confirmed] == [(0x012345, "P0123-45"), (0xC15500, "U0155-00")]
    assert confirmed[0].status.names == ["testFailed", "testFailedThisOperationCycle",
                                         "pendingDTC", "confirmedDTC", "testFailedSinceLastClear"]
    supported = tester.get_supported_dtc()
    assert [d.sae for d in supported] == ["P0123-45", "B1A1B-07", "U0155-00"]
    assert DtcStatus.pendingDTC in supported[1].status

    snap = tester.get_dtc_snapshot_by_dtc_number(0x012345)
    assert [(s.record, s.values) for s in snap.snapshots] == [
        (1, {0x0101: 3000, 0x0102: 0x7B}), (2, {0x0101: 4000, 0x0102: 0x82})]
    assert tester.get_dtc_snapshot_by_dtc_number(0x9A1B07).snapshots == []
    extended = tester.get_dtc_extended_data_by_dtc_number(0x012345, data_size=1)
    assert (extended.extended, extended.extended_merged) == ({1: b"\x03", 2: b"\x00"}, None)
    assert tester.get_dtc_extended_data_by_dtc_number(0x012345, 2).extended == {2: b"\x00"}
    # All records without their sizes: the first takes the rest, and says so.
    merged = tester.get_dtc_extended_data_by_dtc_number(0x012345)
    assert (merged.extended, merged.extended_merged) == ({1: b"\x03\x02\x00"}, 1)

    tester.clear_diagnostic_information(0x012345)
    cleared = tester.get_dtc_snapshot_by_dtc_number(0x012345)
    assert (cleared.status, cleared.snapshots) == (0x50, [])
    tester.clear_diagnostic_information()
    assert tester.get_number_of_dtc_by_status_mask(0x08).count == 0


def test_several_identifiers_in_one_request(nodes):
    ecu = nodes.ecu()
    ecu.set_did(0x0001, b"\x12\x34")
    tester = nodes.tester(data_identifiers={0x0001: ">H"})
    values = tester.read_data_by_identifier([0x0001, 0xF190], codec={0xF190: "ascii"})
    assert values == {0x0001: 0x1234, 0xF190: "OXELSIMECU0000001"}
    assert ecu.requests()[-1] == bytes.fromhex("22 0001 F190")
    with pytest.raises(ValueError, match="fixed size"):
        tester.read_data_by_identifier([0xF190, 0x0001])  # the VIN's length is not known


def test_communication_control_and_dtc_setting(nodes):
    ecu = nodes.ecu()
    tester = nodes.tester()
    assert tester.communication_control(3, 0x01).data == b"\x03"
    assert tester.control_dtc_setting(2).data == b"\x02"
    assert tester.communication_control(0, 0x01, suppress=True) is None
    assert ecu.wait_for_requests(3)
    assert ecu.requests() == [b"\x28\x03\x01", b"\x85\x02", b"\x28\x80\x01"]


# -- against a scripted python-can-isotp server ----------------------------------------

PEER_SERVICES = [
    pytest.param(lambda t: t.read_memory_by_address(0x2000, 4, address_len=2, size_len=1),
                 "23 12 2000 04", "63 DEADBEEF", bytes.fromhex("DEADBEEF"), id="23"),
    pytest.param(lambda t: t.write_memory_by_address(0x2000, b"\x01\x02", address_len=2,
                                                     size_len=1).data,
                 "3D 12 2000 02 0102", "7D 12 2000 02", bytes.fromhex("12 2000 02"), id="3D"),
    pytest.param(lambda t: t.input_output_control_by_identifier(0x4100, 3, b"\x64", codec="B"),
                 "2F 4100 03 64", "6F 4100 03 64", 0x64, id="2F"),
    pytest.param(lambda t: t.dynamically_define_by_identifier(0xF300, [(0xF190, 1, 4),
                                                                      (0x0001, 2, 1)]).data,
                 "2C 01 F300 F190 01 04 0001 02 01", "6C 01 F300", bytes.fromhex("01 F300"),
                 id="2C-01"),
    pytest.param(lambda t: t.dynamically_define_by_memory_address(
        0xF301, [(0x1000, 2), (0x2000, 1)], address_len=2, size_len=1).data,
                 "2C 02 F301 12 1000 02 2000 01", "6C 02 F301", bytes.fromhex("02 F301"),
                 id="2C-02"),
    pytest.param(lambda t: t.clear_dynamically_defined_data_identifier().data,
                 "2C 03", "6C 03", b"\x03", id="2C-03"),
    pytest.param(lambda t: t.access_timing_parameter(3),
                 "83 03", "C3 03 0032 01F4", bytes.fromhex("0032 01F4"), id="83"),
    pytest.param(lambda t: t.link_control(2, 500000).data,
                 "87 02 07A120", "C7 02", b"\x02", id="87-02"),
    pytest.param(lambda t: t.link_control(3, suppress=True),
                 "87 83", None, None, id="87-03-suppressed"),
]


@pytest.mark.parametrize("call,request_hex,answer_hex,expected", PEER_SERVICES)
def test_service_against_an_isotp_peer(nodes, peer, call, request_hex, answer_hex, expected):
    want = bytes.fromhex(request_hex)
    server = peer(lambda req: bytes.fromhex(answer_hex) if req == want and answer_hex else None)
    tester = nodes.tester()
    assert call(tester) == expected
    deadline = time.monotonic() + 5
    while not server.requests and time.monotonic() < deadline:
        time.sleep(0.005)  # a suppressed request: the server takes it a little later
    assert server.requests == [want]


NRC_CASES = [
    pytest.param(lambda t: t.read_memory_by_address(0x10, 1), 0x23, 0x31,
                 oxel.RequestOutOfRangeError, id="23"),
    pytest.param(lambda t: t.write_memory_by_address(0x10, b"x"), 0x3D, 0x72,
                 oxel.GeneralProgrammingFailureError, id="3D"),
    pytest.param(lambda t: t.input_output_control_by_identifier(0x4100, 0), 0x2F, 0x22,
                 oxel.ConditionsNotCorrectError, id="2F"),
    pytest.param(lambda t: t.clear_dynamically_defined_data_identifier(0xF300), 0x2C, 0x31,
                 oxel.RequestOutOfRangeError, id="2C"),
    pytest.param(lambda t: t.access_timing_parameter(1), 0x83, 0x12,
                 oxel.SubFunctionNotSupportedError, id="83"),
    pytest.param(lambda t: t.link_control(1, 0x10), 0x87, 0x7E,
                 oxel.SubFunctionNotSupportedInActiveSessionError, id="87"),
    pytest.param(lambda t: t.communication_control(1), 0x28, 0x22,
                 oxel.ConditionsNotCorrectError, id="28"),
    pytest.param(lambda t: t.control_dtc_setting(1), 0x85, 0x22,
                 oxel.ConditionsNotCorrectError, id="85"),
    pytest.param(lambda t: t.clear_diagnostic_information(), 0x14, 0x72,
                 oxel.GeneralProgrammingFailureError, id="14"),
    pytest.param(lambda t: t.get_supported_dtc(), 0x19, 0x31, oxel.RequestOutOfRangeError,
                 id="19"),
    pytest.param(lambda t: t.request_download(0, 16), 0x34, 0x70,
                 oxel.UploadDownloadNotAcceptedError, id="34"),
    pytest.param(lambda t: t.transfer_data(1, b"x"), 0x36, 0x73,
                 oxel.WrongBlockSequenceCounterError, id="36"),
    pytest.param(lambda t: t.request_transfer_exit(), 0x37, 0x24,
                 oxel.RequestSequenceErrorError, id="37"),
    pytest.param(lambda t: t.request_upload(0, 16), 0x35, 0x33,
                 oxel.SecurityAccessDeniedError, id="35"),
]


@pytest.mark.parametrize("call,sid,nrc,error", NRC_CASES)
def test_each_services_nrc_is_its_exception(nodes, peer, call, sid, nrc, error):
    peer(lambda req: bytes([0x7F, req[0], nrc]))
    tester = nodes.tester()
    with pytest.raises(error) as err:
        call(tester)
    assert isinstance(err.value, oxel.NegativeResponseError)
    assert (err.value.service, err.value.nrc, err.value.nrc_code) == (sid, nrc, nrc)
    assert oxel.services.service_name(sid) in str(err.value)


def test_transfer_steps_one_by_one(nodes):
    ecu = nodes.ecu(max_block_length=0x102)
    tester = nodes.tester()
    assert tester.request_download(0x4000, 300, address_len=2, size_len=2) == 0x102
    assert tester.transfer_data(1, bytes(range(256))) == b""
    assert tester.transfer_data(2, bytes(44)) == b""
    assert tester.request_transfer_exit() == b""
    assert ecu.downloaded() == bytes(range(256)) + bytes(44)
    assert ecu.requests()[0] == bytes.fromhex("34 00 22 4000 012C")
    assert tester.request_upload(0x4000, 300) == 0x102
    assert tester.transfer_data(1) == bytes(range(256))
    assert tester.transfer_data(2) == bytes(44)
    assert tester.request_transfer_exit() == b""


# -- time limits, response pending, the server's timing -------------------------------------

def test_overall_time_limit_ends_a_pending_request(nodes):
    nodes.ecu(pending_count=200, pending_interval_ms=20)
    tester = nodes.tester(pending_timeout_ms=5000, overall_timeout_s=0.3)
    start = time.monotonic()
    with pytest.raises(oxel.RequestTimeoutError, match="overall limit of 0.3 s"):
        tester.read_data_by_identifier(0xF190)
    assert time.monotonic() - start < 3
    with pytest.raises(oxel.RequestTimeoutError, match="overall limit of 0.1 s"):
        threading_result = []
        worker = threading.Thread(target=lambda: threading_result.append(
            pytest.raises(oxel.RequestTimeoutError, tester.request, 0x22, b"\xF1\x90",
                          overall_timeout_s=0.1)))
        worker.start()
        worker.join(10)
        raise threading_result[0].value  # the limit holds on other threads too


def test_a_callback_on_each_response_pending(nodes):
    nodes.ecu(pending_count=3, pending_interval_ms=20)
    seen = []
    three = threading.Event()

    def on_pending(service):
        seen.append(service)
        if len(seen) == 3:
            three.set()

    tester = nodes.tester(on_pending=on_pending)
    assert tester.read_data_by_identifier(0xF190, codec="ascii") == "OXELSIMECU0000001"
    assert three.wait(5)
    assert seen == [0x22, 0x22, 0x22]


@pytest.mark.parametrize("use_server_timing,expected", [(True, (50, 5000)), (False, (1000, 9000))])
def test_use_server_timing_takes_p2_from_the_session_answer(nodes, use_server_timing, expected):
    nodes.ecu()
    tester = nodes.tester(timeout_ms=1000, pending_timeout_ms=9000,
                          use_server_timing=use_server_timing)
    tester.diagnostic_session_control(3)
    assert tester.timing == expected


def test_tester_present_sends_one_at_once_as_udsoncans_does(nodes):
    ecu = nodes.ecu()
    tester = nodes.tester()
    keep_alive = tester.tester_present(suppress=False)  # 3E 00, answered 7E 00
    assert ecu.wait_for_requests(1) and ecu.requests() == [b"\x3E\x00"]
    with keep_alive:  # and the library's keep-alive while the block runs
        assert ecu.wait_for_requests(2, timeout_s=10)
