#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The screenshots of the report page in tools/README.md, made anew:

    scripts/report-screenshots.py [BUILD_DIR] [OUT_DIR]   (build/release, tools)

reports two traces with BUILD_DIR's oxeltool, the hand-written vehicle
session of the browser tests (tests/tool/report/vehicle_session.log) and a
1 MiB download on the paced CAN FD bus that the tool records, opens the pages
in headless Chromium (tests/tool/report/reportbrowser.py: Debian's chromium,
chromium-driver and python3-selenium) and writes four PNG files into OUT_DIR:

    report-overview.png   the header, the summary and the timeline of the vehicle session
    report-exchange.png   its functional VIN read chosen: the timeline zoomed to it, the
                          list, and the frames of each ECU's answer
    report-filter.png     the list filtered by one ECU and the ECUs' table
    report-transfer.png   the flash session: a few blocks zoomed, the transfer opened, a
                          block's frames
"""

import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "tool", "report"))

import reportbrowser as rb  # noqa: E402


def actions(d):
    from selenium.webdriver.common.action_chains import ActionChains
    return ActionChains(d)


def click(d, selector):
    d.find_element("css selector", selector).click()


def element(d, selector):
    return d.find_element("css selector", selector)


def set_view(b, start, end):
    """The timeline's view, as a drag over the lanes would set it."""
    d = b.driver
    click(d, "#zoom-all")
    c = element(d, "#timeline")
    v0, v1 = float(c.get_attribute("data-start")), float(c.get_attribute("data-end"))
    left, right = float(c.get_attribute("data-left")), float(c.get_attribute("data-right"))
    x = lambda t: int(left + (t - v0) / (v1 - v0) * (right - left) - c.size["width"] / 2)
    y = int(float(c.get_attribute("data-top")) + 4 - c.size["height"] / 2)
    actions(d).move_to_element_with_offset(c, x(start), y).click_and_hold() \
        .move_by_offset(x(end) - x(start), 0).release().perform()


def pick(b, t):
    """A click on the timeline's first lane at time t."""
    c = element(b.driver, "#timeline")
    v0, v1 = float(c.get_attribute("data-start")), float(c.get_attribute("data-end"))
    left, right = float(c.get_attribute("data-left")), float(c.get_attribute("data-right"))
    x = int(left + (t - v0) / (v1 - v0) * (right - left) - c.size["width"] / 2)
    y = int(float(c.get_attribute("data-top")) + float(c.get_attribute("data-lane-height")) / 2
            - c.size["height"] / 2)
    actions(b.driver).move_to_element_with_offset(c, x, y).click().perform()


def main(argv):
    tool = rb.tool_of(argv, "report-screenshots")
    out = argv[1] if len(argv) > 1 else os.path.join(ROOT, "tools")
    with tempfile.TemporaryDirectory(prefix="oxel-shots-") as folder:
        vehicle, _, _, _ = rb.report(tool, rb.VEHICLE_TRACE, folder, "vehicle")
        flash, _, status, text = rb.report(tool, rb.record_flash(tool, folder), folder, "flash",
                                           rb.FLASH_BUS)
        if status != 0:
            print(text, file=sys.stderr)
            return 1
        b = rb.Browser(width=1400, height=1000)
        try:
            d = b.driver
            b.open(vehicle)
            b.capture(os.path.join(out, "report-overview.png"), element(d, "header"),
                      element(d, "#timeline-section"))

            set_view(b, 0.0, 0.05)
            click(d, '.row.exchange[data-n="2"]')
            b.capture(os.path.join(out, "report-exchange.png"), element(d, "#timeline-section"),
                      element(d, "#exchanges-section"))

            b.open(vehicle)
            click(d, '#lanes a.lane-filter[data-lane="2"]')
            d.execute_script("window.scrollTo(0,0)")
            b.capture(os.path.join(out, "report-filter.png"), element(d, "#exchanges-section"),
                      element(d, "#lanes-section"))

            b.open(flash)
            click(d, ".row.transfer")
            set_view(b, 1.20, 1.24)
            pick(b, 1.222)  # a block in the middle, chosen on the timeline
            actions(d).move_to_element(element(d, "header")).perform()  # no tooltip
            b.capture(os.path.join(out, "report-transfer.png"), element(d, "#timeline-section"),
                      element(d, "#exchanges-section"))
            errors = b.console_errors()
        finally:
            b.close()
    if errors:
        print("report-screenshots: script errors: %s" % errors, file=sys.stderr)
        return 1
    for name in ("overview", "exchange", "filter", "transfer"):
        print(os.path.join(out, "report-%s.png" % name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
