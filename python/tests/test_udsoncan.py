# SPDX-License-Identifier: MIT
"""udsoncan's own Client, unchanged, over oxel.udsoncan.Connection against the
simulated ECU: the five jobs of a udsoncan user (the VIN; session, security
access and a write with codecs; a 256 KiB download with progress; a
functional request to three ECUs; a timeout, response pending and a
negative answer). udsoncan comes from ../shared/peers at run time."""

import pytest

from conftest import demo_key, import_peer

VIN = "OXELSIMECU0000001"


@pytest.fixture(scope="module")
def udsoncan():
    module = import_peer("udsoncan")
    import udsoncan.client  # noqa: F401 - the Client of the peer folder
    import oxel.udsoncan  # noqa: F401 - imports udsoncan, found only now
    return module


def client_over(udsoncan, tester, **config):
    import oxel.udsoncan
    client = udsoncan.client.Client(oxel.udsoncan.Connection(tester), config=dict(
        udsoncan.configs.default_client_config, use_server_timing=False, **config))
    return client


def test_read_the_vin(nodes, udsoncan):
    nodes.ecu()
    tester = nodes.tester()
    with client_over(udsoncan, tester,
                     data_identifiers={0xF190: udsoncan.AsciiCodec(17)}) as client:
        assert client.read_data_by_identifier_first(0xF190) == VIN


def test_session_security_access_and_a_write_with_codecs(nodes, udsoncan):
    ecu = nodes.ecu()
    tester = nodes.tester()
    config = dict(data_identifiers={0x4242: ">HB", 0xF18C: udsoncan.AsciiCodec(12)},
                  security_algo=lambda level, seed, params: demo_key(level, seed))
    with client_over(udsoncan, tester, **config) as client:
        rsp = client.change_session(3)
        assert (rsp.service_data.p2_server_max, rsp.service_data.p2_star_server_max) == (0.05, 5.0)
        assert ecu.session == 3
        client.unlock_security_access(1)
        client.write_data_by_identifier(0x4242, (0x1234, 7))
        assert ecu.did(0x4242) == b"\x12\x34\x07"
        assert client.read_data_by_identifier_first(0x4242) == (0x1234, 7)
        assert client.read_data_by_identifier([0xF18C, 0x4242]).service_data.values == {
            0xF18C: "OXEL-SN-0001", 0x4242: (0x1234, 7)}
        # A suppressed answer: udsoncan sets the bit, the library awaits nothing.
        with client.suppress_positive_response:
            assert client.tester_present() is None
    assert ecu.wait_for_requests(7)
    assert ecu.requests()[-1] == b"\x3E\x80"


def test_a_256k_download_with_progress(nodes, udsoncan):
    ecu = nodes.ecu()
    tester = nodes.tester()
    image = bytes((i * 13 + (i >> 8)) & 0xFF for i in range(256 * 1024))
    progress = []
    with tester.tester_present(period_s=0.5), client_over(udsoncan, tester) as client:
        location = udsoncan.MemoryLocation(0x8000, len(image), 32, 32)
        block = client.request_download(location).service_data.max_length - 2
        for counter, offset in enumerate(range(0, len(image), block), start=1):
            client.transfer_data(counter & 0xFF, image[offset:offset + block])
            progress.append(min(offset + block, len(image)))
        client.request_transfer_exit()
    assert ecu.downloaded() == image
    assert progress[-1] == len(image) and len(progress) == -(-len(image) // 4088)


def test_a_functional_request_to_three_ecus(nodes, udsoncan):
    import oxel.udsoncan
    for i in range(3):
        nodes.ecu(0x7E0 + i, 0x7E8 + i, functional_id=0x7DF).set_did(0x0001, bytes([i]))
    group = nodes.group(0x7DF, [(0x7E0 + i, 0x7E8 + i) for i in range(3)], timeout_ms=300)
    conn = oxel.udsoncan.FunctionalConnection(group)
    config = dict(udsoncan.configs.default_client_config, data_identifiers={0x0001: "B"})
    with udsoncan.client.Client(conn, config=config) as client:
        first = client.read_data_by_identifier_first(0x0001)
        others = [conn.wait_frame(timeout=1) for _ in range(2)]
    assert first == (0,)  # udsoncan decodes a struct format to a tuple
    assert sorted(others) == [b"\x62\x00\x01\x01", b"\x62\x00\x01\x02"]
    assert conn.answers == {0x7E8: b"\x62\x00\x01\x00", 0x7E9: b"\x62\x00\x01\x01",
                            0x7EA: b"\x62\x00\x01\x02"}


@pytest.mark.parametrize("settings,exception", [
    (dict(silent=True), "TimeoutException"),
    (dict(pending_count=4, pending_interval_ms=150), None),  # 600 ms > udsoncan's P2 of 200 ms
    (dict(), "NegativeResponseException"),
])
def test_timeout_response_pending_and_a_negative_answer(nodes, udsoncan, settings, exception):
    ecu = nodes.ecu(**settings)
    if exception == "NegativeResponseException":
        ecu.set_forced_nrc(0x22, 0x31)
    tester = nodes.tester()
    with client_over(udsoncan, tester, p2_timeout=0.2, p2_star_timeout=2, request_timeout=5,
                     data_identifiers={0xF190: udsoncan.AsciiCodec(17)}) as client:
        if exception is None:
            assert client.read_data_by_identifier_first(0xF190) == VIN
        else:
            with pytest.raises(getattr(udsoncan.exceptions, exception)) as err:
                client.read_data_by_identifier_first(0xF190)
            if exception == "NegativeResponseException":
                assert err.value.response.code == 0x31
        # The connection goes on working afterwards.
        ecu.configure(silent=False)
        ecu.set_forced_nrc(0x22, 0)
        assert client.read_data_by_identifier_first(0xF190) == VIN


def test_the_module_needs_udsoncan_only_when_imported(channel):
    import os
    import subprocess
    import sys
    code = "import sys, oxel; assert 'udsoncan' not in sys.modules; print('ok')"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    assert proc.stdout.strip() == "ok", proc.stderr


@pytest.mark.parametrize("request_bytes,answer", [
    (b"\x84\x80\x01\x02", b"\xC4\x80\x01"),  # SecuredDataTransmission: no sub-function
    (b"\x31\x01\xFF\x00", b"\x71\x01\xFF\x00\x00"),
], ids=["84 8x", "31 01"])
def test_the_connection_brings_the_answer_unless_a_sub_function_suppresses_it(
        nodes, udsoncan, request_bytes, answer):
    import oxel.udsoncan
    nodes.ecu(service=lambda req: answer if req == request_bytes else None)
    with oxel.udsoncan.Connection(nodes.tester()).open() as conn:
        conn.send(request_bytes)
        assert conn.wait_frame(timeout=5) == answer
        conn.send(b"\x3E\x80")  # suppressed: nothing comes back
        assert conn.wait_frame(timeout=0.3) is None
