# SPDX-License-Identifier: MIT
"""The report page driven in headless Chromium as an engineer uses it: the
timeline zooms and pans, filters and the search leave only the exchanges
that match, a click shows an exchange's frames and moves the timeline to
it, a transfer opens to its blocks, the ECUs' table says what each ECU did
and which P2 its answers were held against, and no script error reaches
the console on the way.

Two traces: a 1 MiB download on the paced CAN FD bus recorded by the tool
(263 exchanges in one transfer), and vehicle_session.log, written by hand
as a vehicle bus gives it: functional requests answered by two ECUs, a
session control answer that sets P2 to 25 ms, an answer 40 ms late, a
response pending, an error frame, a broken message, a small download with a
keep-alive between its blocks and an unanswered request.

OXELTOOL names the tool (run_browser_tests.py sets it; ctest runs that).
"""

import os
import re
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reportbrowser as rb  # noqa: E402

CSS = "css selector"

# The flash session: 34, 261 TransferData blocks of 4031-byte messages (the
# longest up to the ECU's 4090 that fills its last 64-byte frame), 37.
FLASH_BLOCKS = 261
FLASH_EXCHANGES = FLASH_BLOCKS + 2


@pytest.fixture(scope="module")
def tool():
    reason = rb.missing()
    if reason:
        pytest.skip(reason)
    path = os.environ.get("OXELTOOL")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("OXELTOOL names no oxeltool to run (run_browser_tests.py sets it)")
    return path


@pytest.fixture(scope="module")
def folder():
    with tempfile.TemporaryDirectory(prefix="oxel-report-") as d:
        yield d


@pytest.fixture(scope="module")
def flash(tool, folder):
    trace = rb.record_flash(tool, folder)
    page, data, status, out = rb.report(tool, trace, folder, "flash", rb.FLASH_BUS)
    assert status == 0, out
    return {"trace": trace, "page": page, "json": data, "out": out}


@pytest.fixture(scope="module")
def vehicle(tool, folder):
    page, data, status, out = rb.report(tool, rb.VEHICLE_TRACE, folder, "vehicle")
    assert status == 1, out  # the answer 40 ms late broke P2: check's status
    return page


@pytest.fixture(scope="module")
def browser(tool):
    b = rb.Browser(width=1400, height=1000)
    yield b
    b.close()


@pytest.fixture
def driver(browser):
    """The browser's driver; the test fails on any script error it caused."""
    browser.console_errors()  # what came before is another test's
    yield browser.driver
    assert browser.console_errors() == []


# ------------------------------------------------------------ page helpers

def el(d, selector):
    return d.find_element(CSS, selector)


def view(d):
    c = el(d, "#timeline")
    return float(c.get_attribute("data-start")), float(c.get_attribute("data-end"))


def span(d):
    a, b = view(d)
    return b - a


def shown_exchanges(d):
    """The numbers of the exchange rows the list shows, and of those shown
    inside an open transfer."""
    # Read in one script: the list draws only the rows in sight and draws
    # them anew on a scroll, so elements held across calls can go stale.
    rows = d.execute_script(
        "return Array.from(document.querySelectorAll('#exchange-list .row.exchange'))"
        ".map(function(r){return [+r.getAttribute('data-n'), r.classList.contains('inner')];});")
    return [n for n, _ in rows], [n for n, inner in rows if inner]


def matching(d):
    return int(el(d, "#exchange-list").get_attribute("data-matching"))


def list_rows(d):
    return int(el(d, "#exchange-list").get_attribute("data-rows"))


def choose(d, select_id, text):
    from selenium.webdriver.support.ui import Select
    Select(el(d, "#" + select_id)).select_by_visible_text(text)


def search(b, text):
    from selenium.webdriver.common.keys import Keys
    box = el(b.driver, "#search")
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(Keys.BACKSPACE)
    box.send_keys(text)
    # The search runs once the typing pauses.
    b.wait_for(lambda d: el(d, "#exchange-list").get_attribute("data-query") == text)


def frame_rows(d):
    return d.execute_script(
        "return Array.from(document.querySelectorAll('#frames tr.frame')).map(function(tr){"
        "return Array.from(tr.querySelectorAll('td')).map(function(td){return td.innerText.trim();});});")


def canvas_point(d, t, lane):
    """The offset from the timeline canvas's centre of time t on lane row
    `lane` (Selenium's moves are from an element's centre)."""
    c = el(d, "#timeline")
    v0, v1 = view(d)
    left, right = float(c.get_attribute("data-left")), float(c.get_attribute("data-right"))
    top, height = float(c.get_attribute("data-top")), float(c.get_attribute("data-lane-height"))
    x = left + (t - v0) / (v1 - v0) * (right - left)
    y = top + lane * height + height / 2
    return int(x - c.size["width"] / 2), int(y - c.size["height"] / 2)


# ------------------------------------------------------------ the tests

def test_flash_session_draws_every_exchange_one_transfer_and_its_throughput(
        browser, driver, flash, tool):
    # No false violation in the simulated ECU's own session (a sanitizer
    # build may hold its thread past 50 ms now and then).
    p2 = ["--p2", "1000"] if os.environ.get("OXEL_SANITIZED") else []
    status, out, err = rb.run_tool(tool, p2 + ["check", flash["trace"]])
    assert status == 0, out + err
    assert "0 timing violations; 0 broken messages" in out
    assert "report: %d exchanges" % FLASH_EXCHANGES in flash["out"]

    browser.open(flash["page"])
    c = el(driver, "#timeline")
    assert c.get_attribute("data-drawn") == str(FLASH_EXCHANGES)
    assert c.get_attribute("data-lanes") == "1"
    # Its exchanges are one transfer row.
    assert list_rows(driver) == 1 and matching(driver) == FLASH_EXCHANGES
    assert re.match(r"\u25b8 download 7E0/7E8: 1048576 bytes in %d blocks, [\d.]+ ms = [\d.]+ "
                    r"[kM]B/s, [\d.]+ %% of the bus limit \(%d exchanges\)$"
                    % (FLASH_BLOCKS, FLASH_EXCHANGES), el(driver, ".row.transfer").text)
    # Its throughput per block against the bus limit.
    plots = driver.find_elements(CSS, "polyline.throughput")
    assert len(plots) == 1
    assert el(driver, "svg.plot").get_attribute("data-points") == str(FLASH_BLOCKS)
    assert len(driver.find_elements(CSS, "line.limit")) == 1
    assert "7E0/7E8 download: 1048576 bytes in " in el(driver, "#transfers h3").text
    assert int(el(driver, "#load").get_attribute("data-peak")) > 0
    # And it draws as a picture.
    assert driver.get_screenshot_as_png()[:4] == b"\x89PNG"


@pytest.mark.parametrize("page, members", [("flash", FLASH_EXCHANGES), ("vehicle", 5)])
def test_a_transfer_opens_to_its_blocks(browser, driver, flash, vehicle, page, members):
    browser.open(flash["page"] if page == "flash" else vehicle)
    before = list_rows(driver)
    el(driver, ".row.transfer").click()
    browser.wait_for(lambda d: list_rows(d) == before + members)
    services = driver.execute_script(
        "return Array.from(document.querySelectorAll('#exchange-list .row.exchange.inner'))"
        ".map(function(r){return r.querySelectorAll('span')[3].innerText.trim();});")
    assert services[:3] == ["RequestDownload", "TransferData", "TransferData"]
    if page == "vehicle":
        # The keep-alive between blocks 2 and 3 is no part of the download.
        assert shown_exchanges(driver) == (list(range(1, 12)), [5, 6, 7, 9, 10])
    # The last block and the exit are there too, once scrolled to.
    driver.execute_script("var l=document.getElementById('exchange-list');l.scrollTop=l.scrollHeight;")
    browser.wait_for(lambda d: "RequestTransferExit" in el(d, "#exchange-list").text)
    driver.execute_script("document.getElementById('exchange-list').scrollTop=0;")
    browser.wait_for(lambda d: d.find_elements(CSS, ".row.transfer"))
    el(driver, ".row.transfer").click()
    browser.wait_for(lambda d: list_rows(d) == before)


def test_zoom_and_pan_change_the_visible_span(browser, driver, flash):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin

    browser.open(flash["page"])
    whole = span(driver)
    duration = float(browser.driver.execute_script(
        "return JSON.parse(document.getElementById('report-data').textContent).summary.duration"))
    assert whole == pytest.approx(duration, rel=0.03)
    box = lambda: [float(x) for x in el(driver, "#overview").get_attribute("data-box").split(",")]
    whole_box = box()

    el(driver, "#zoom-in").click()
    assert span(driver) == pytest.approx(whole / 2, rel=1e-4)
    el(driver, "#zoom-out").click()
    assert span(driver) == pytest.approx(whole, rel=1e-4)

    # The wheel zooms in around the pointer.
    canvas = el(driver, "#timeline")
    x, y = canvas_point(driver, duration / 2, 0)
    ActionChains(driver).scroll_from_origin(ScrollOrigin.from_element(canvas, x, y), 0, -400) \
        .perform()
    browser.wait_for(lambda d: span(d) < whole * 0.8)

    # A drag over the lanes zooms to the span it covers.
    el(driver, "#zoom-all").click()
    a, b = view(driver)
    x0, y0 = canvas_point(driver, a + (b - a) * 0.25, 0)
    x1, _ = canvas_point(driver, a + (b - a) * 0.50, 0)
    ActionChains(driver).move_to_element_with_offset(canvas, x0, y0).click_and_hold() \
        .move_by_offset(x1 - x0, 0).release().perform()
    browser.wait_for(lambda d: span(d) < whole * 0.5)
    v0, v1 = view(driver)
    assert v1 - v0 == pytest.approx((b - a) * 0.25, rel=0.03)
    assert v0 == pytest.approx(a + (b - a) * 0.25, abs=(b - a) * 0.01)
    # Fewer exchanges are in sight, and the overview shows where the view is.
    assert int(canvas.get_attribute("data-drawn")) < FLASH_EXCHANGES
    zoomed_box = box()
    assert zoomed_box[1] - zoomed_box[0] < (whole_box[1] - whole_box[0]) * 0.3

    el(driver, "#pan-right").click()
    assert view(driver)[0] == pytest.approx(v0 + (v1 - v0) / 2, rel=1e-4)
    assert box()[0] > zoomed_box[0]
    el(driver, "#pan-left").click()
    assert view(driver)[0] == pytest.approx(v0, rel=1e-4)

    el(driver, "#zoom-all").click()
    assert span(driver) == pytest.approx(whole, rel=1e-4)
    assert canvas.get_attribute("data-drawn") == str(FLASH_EXCHANGES)


# Each filter of the list, and the exchanges it leaves: (select, option,
# the rows shown, the rows inside the download once it is opened).
FILTERS = [
    ("filter-lane", "7E1/7E9", [1, 2, 4, 11], []),  # its functional answers too
    ("filter-lane", "7DF", [1, 2], []),
    ("filter-outcome", "negative", [2], []),
    ("filter-outcome", "unanswered", [11], []),
    ("filter-violation", "with a timing violation", [3], []),
    ("filter-violation", "violating P2", [3], []),
    ("filter-service", "ReadDataByIdentifier", [2, 3, 11], []),
    ("filter-service", "TransferData", [], [6, 7, 9]),
]


@pytest.mark.parametrize("select, option, shown, inside", FILTERS)
def test_a_filter_leaves_only_matching_rows(browser, driver, vehicle, select, option, shown,
                                            inside):
    browser.open(vehicle)
    assert matching(driver) == 11
    choose(driver, select, option)
    browser.wait_for(lambda d: matching(d) == len(shown) + len(inside))
    assert shown_exchanges(driver) == (shown, [])
    assert el(driver, "#match-count").text == "%d of 11 exchanges" % (len(shown) + len(inside))
    if inside:
        row = el(driver, ".row.transfer")
        assert row.text.endswith("(5 exchanges, %d matching)" % len(inside))
        row.click()
        browser.wait_for(lambda d: shown_exchanges(d)[1] == inside)
    else:
        assert driver.find_elements(CSS, ".row.transfer") == []
    if select == "filter-lane":  # the timeline shows that lane alone
        assert el(driver, "#timeline").get_attribute("data-lanes") == "1"


# What the search box takes, and the exchanges it leaves.
SEARCHES = [
    ("F1 90", [2], []),              # bytes, spaced
    ("22f18c", [3], []),             # bytes, unspaced, any case
    ("F18C", [3], []),               # a DID
    ("ECUSerialNumber", [3], []),    # a DID's name
    ("requestOutOfRange", [2], []),  # an NRC name, of one ECU's answer to a functional request
    ("routine 0203", [4], []),
    ("36 02", [], [7]),              # a block inside the download
    ("nothing like this", [], []),
]


@pytest.mark.parametrize("text, shown, inside", SEARCHES)
def test_a_search_leaves_only_matching_rows(browser, driver, vehicle, text, shown, inside):
    browser.open(vehicle)
    search(browser, text)
    assert matching(driver) == len(shown) + len(inside)
    assert shown_exchanges(driver) == (shown, [])
    if inside:
        el(driver, ".row.transfer").click()
        browser.wait_for(lambda d: shown_exchanges(d)[1] == inside)
    # Cleared, every exchange is back.
    search(browser, "")
    assert matching(driver) == 11


def test_a_click_shows_the_frames_and_moves_the_timeline_to_the_exchange(browser, driver,
                                                                         vehicle):
    from selenium.webdriver.common.action_chains import ActionChains

    browser.open(vehicle)
    for _ in range(4):  # 44 ms around the middle of the trace: #3 is out of sight
        el(driver, "#zoom-in").click()
    v0, v1 = view(driver)
    assert v0 > 0.1
    el(driver, '.row.exchange[data-n="3"]').click()
    assert el(driver, "#exchange-detail h3").text == "#3 7E0/7E8 ReadDataByIdentifier"
    v0, v1 = view(driver)
    assert v0 <= 0.060 and v1 >= 0.100 and v1 - v0 < 0.2
    assert el(driver, "#timeline").get_attribute("data-drawn") != "0"
    # The request and the late answer: the gap is the time to answer,
    # checked against the 25 ms of the ECU's session control answer.
    assert frame_rows(driver) == [
        ["0.060000", "7E0", "SF", "03 22 F1 8C CC CC CC CC", "", ""],
        ["0.100000", "7E8", "SF", "07 62 F1 8C 53 4E 30 31", "40.000 ms", "P2 \u2264 25.000 ms"]]
    late = driver.find_elements(CSS, "#frames tr.frame.late")
    assert len(late) == 1 and "0.100000" in late[0].text
    assert "the answer came late" in el(driver, "#exchange-detail").text

    # A functional request: each ECU's frames with the gap on its own
    # connection (7E9's answer 4 ms after the request, not after 7E8's
    # frames) and its own P2.
    el(driver, '.row.exchange[data-n="2"]').click()
    rows = frame_rows(driver)
    assert [r[1:3] for r in rows] == [["7DF", "SF"], ["7E8", "FF"], ["7E0", "FC"], ["7E8", "CF"],
                                      ["7E8", "CF"], ["7E9", "SF"]]
    assert [r[4] for r in rows] == ["", "1.000 ms", "0.200 ms", "0.800 ms", "1.000 ms",
                                    "4.000 ms"]
    assert [r[5] for r in rows] == ["", "P2 \u2264 25.000 ms", "", "N_Cr \u2264 1000.000 ms",
                                    "STmin \u2265 0.000 ms", "P2 \u2264 50.000 ms"]
    assert 'DID F190 VIN = "ABCDEFGHIPQRSTUVW"' in el(driver, "#exchange-detail").text

    # A click on the timeline chooses the exchange under it: the routine
    # waiting for its pending answer on 7E1/7E9's lane (the third).
    el(driver, "#zoom-all").click()
    x, y = canvas_point(driver, 0.300, 2)
    ActionChains(driver).move_to_element_with_offset(el(driver, "#timeline"), x, y).click() \
        .perform()
    browser.wait_for(lambda d: el(d, "#exchange-detail h3").text.startswith("#4 "))
    assert "selected" in el(driver, '.row.exchange[data-n="4"]').get_attribute("class")
    assert [r[5] for r in frame_rows(driver)] == ["", "P2 \u2264 50.000 ms",
                                                  "P2* \u2264 5000.000 ms"]

    # A violation's link chooses its exchange.
    el(driver, '#violations a.goto[data-n="3"]').click()
    assert el(driver, "#exchange-detail h3").text.startswith("#3 ")


def test_the_ecus_table_and_the_marks_say_what_each_ecu_did(browser, driver, vehicle):
    browser.open(vehicle)
    rows = {tr.find_elements(CSS, "td")[0].text.split(" ")[0]:
            [td.text for td in tr.find_elements(CSS, "td")]
            for tr in driver.find_elements(CSS, "#lanes tr.lane")}
    assert list(rows) == ["7DF", "7E0/7E8", "7E1/7E9"]
    # ECU, exchanges, negative answers, unanswered, worst time to answer,
    # violations, broken messages, frames, bus share, P2 / P2* used.
    assert rows["7DF"][1:4] == ["2", "0", "0"]
    assert rows["7E0/7E8"][1:9] == ["9", "0", "0", "40.000 ms (#3)", "1", "1", "29", "69.0 %"]
    assert rows["7E0/7E8"][9].splitlines() == [
        "P2 50 ms, P2* 5000 ms (default)",
        "from #1 at 0.001000 s: P2 25 ms, P2* 5000 ms (its session control answer)"]
    assert rows["7E1/7E9"][1:9] == ["4", "1", "1", "200.000 ms (#4)", "0", "0", "6", "14.3 %"]
    assert "(its session control answer)" in rows["7E1/7E9"][9]
    summary = el(driver, "#summary").text
    assert "P2 / P2* in force at the end 7E0/7E8 25 ms / 5000 ms; 7E1/7E9 50 ms / 5000 ms" in summary
    assert el(driver, "#start").text.startswith("Trace start: 2023-11-14 22:13:20.000000 UTC")

    # The error frame, the broken message and the violation are marks on
    # the timeline, gone from a view without them.
    assert el(driver, "#timeline").get_attribute("data-marks") == "3"
    el(driver, '#broken a.goto').click()  # moves the view to the broken message
    v0, v1 = view(driver)
    assert v0 < 0.450 < v1
    # The worst time's link chooses that exchange; the ECU's name filters the list by it.
    el(driver, '#lanes a.goto[data-n="4"]').click()
    assert el(driver, "#exchange-detail h3").text.startswith("#4 ")
    el(driver, '#lanes a.lane-filter[data-lane="2"]').click()
    browser.wait_for(lambda d: shown_exchanges(d)[0] == [1, 2, 4, 11])
    el(driver, "#zoom-all").click()
    # 7E1/7E9's lane alone: the error frame is the bus's, the rest 7E0/7E8's.
    assert el(driver, "#timeline").get_attribute("data-marks") == "1"


@pytest.fixture(scope="module")
def conformance(tool, folder):
    """A conform run's page: two cases, one failing by a planted fault."""
    page = os.path.join(folder, "conform.html")
    status, out, err = rb.run_tool(tool, ["conform", "--only", "uds.p2,uds.tester-present",
                                          "--ecu-fault", "tp-suppress-refused", "-o", page])
    assert status == 1, out + err
    return page


def test_the_conformance_section_gives_each_case_and_leads_to_its_exchanges(browser, driver,
                                                                            conformance):
    browser.open(conformance)
    sections = [s.get_attribute("id") for s in driver.find_elements(CSS, "main > section")]
    assert sections[:2] == ["conformance-section", "summary-section"]
    assert el(driver, "#conformance-summary").text.startswith(
        "2 cases on sim (7E0/7E8): 1 passed, 1 failed, 0 not applicable, in ")
    rows = {tr.get_attribute("id"): [td.text for td in tr.find_elements(CSS, "td")]
            for tr in driver.find_elements(CSS, "#conformance tr.case")}
    assert list(rows) == ["case-uds.p2", "case-uds.tester-present"]
    assert rows["case-uds.p2"][:3] == ["pass", "uds.p2", "ISO 14229-2, session layer timing: P2server"]
    assert rows["case-uds.tester-present"][0] == "fail"
    assert "3E 80 (suppress bit) got 7F 3E 12" in rows["case-uds.tester-present"][4]
    assert el(driver, "#case-uds\\.tester-present td.verdict").get_attribute("class") == "verdict fail"
    # uds.p2 asked three times; each link chooses its exchange.
    links = driver.find_elements(CSS, "#case-uds\\.p2 a.goto[data-n]")
    assert len(links) == 3
    n = links[1].get_attribute("data-n")
    links[1].click()
    assert el(driver, "#exchange-detail h3").text.startswith("#%s 7E0/7E8 TesterPresent" % n)


def test_a_traces_report_has_no_conformance_section(browser, driver, vehicle):
    browser.open(vehicle)
    assert driver.find_elements(CSS, "#conformance-section") == []


def test_the_console_check_sees_a_script_error(browser, folder):
    """The check every test ends with would pass a page whose errors it
    cannot see: a page with one must give one."""
    page = os.path.join(folder, "error.html")
    with open(page, "w") as f:
        f.write("<!DOCTYPE html><title>e</title><script>"
                "document.body.setAttribute('data-rendered','yes');"
                "document.body.setAttribute('data-render-ms','0');"
                "null.nothing;</script>")
    browser.console_errors()
    browser.driver.get("file://" + page)
    browser.wait_for(lambda d: browser.driver.execute_script("return document.readyState")
                     == "complete")
    errors = browser.console_errors()
    assert len(errors) == 1 and "TypeError" in errors[0]["message"]
