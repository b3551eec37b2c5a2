#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The report page of a 600,000-frame trace: its size, the time `oxeltool
report` takes to write it, and the time headless Chromium takes to open it
from file:// and draw it (navigation start to the page's end of drawing,
`data-render-ms`), then to answer a zoom and a search. Two traces:

  download   a download recorded by the tool on classic CAN (seven bytes per
             consecutive frame) with a vehicle bus's cyclic frame on another
             identifier woven in after every ten, as benchmarks/trace_commands.sh
             makes it: few exchanges of many frames each
  exchanges  150,000 reads of 22 F1 90 with a two-frame answer (four frames
             each): many exchanges of few frames

    benchmarks/report_page.py [BUILD_DIR] [RUNS]     (build/release, 3)

Needs Debian's chromium, chromium-driver and python3-selenium
(tests/tool/report/reportbrowser.py).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "tool", "report"))

import reportbrowser as rb  # noqa: E402

FRAMES = 600000


def download_trace(tool, folder):
    raw = os.path.join(folder, "download.log")
    # 3,800,000 bytes are 545,000 frames on classic CAN; the woven-in frames
    # make it 600,000.
    subprocess.run([tool, "--trace", raw, "download", "--size", "3800000"], check=True,
                   stdout=subprocess.DEVNULL)
    out = os.path.join(folder, "download-600k.log")
    with open(raw) as src, open(out, "w") as dst:
        for n, line in enumerate(src, 1):
            dst.write(line)
            if n % 10 == 0:
                stamp, iface = line.split(" ")[:2]
                x = (n * 2654435761) % 4294967296
                dst.write("%s %s 1A0#%08X%08X\n" % (stamp, iface, x, (x * 7) % 4294967296))
    return out


def exchanges_trace(folder):
    out = os.path.join(folder, "exchanges-600k.log")
    with open(out, "w") as f:
        for i in range(FRAMES // 4):
            us = i * 4000
            for k, frame in enumerate(("7E0#0322F190CCCCCCCC", "7E8#100962F190414243",
                                       "7E0#3000000000000000", "7E8#2144454647484950")):
                t = us + k * 1000
                f.write("(%d.%06d) can0 %s\n" % (1700000000 + t // 1000000, t % 1000000, frame))
    return out


def median_ms(values):
    return "%.0f ms (%.0f-%.0f)" % (statistics.median(values), min(values), max(values))


def measure(tool, trace, folder, runs):
    name = os.path.splitext(os.path.basename(trace))[0]
    frames = sum(1 for _ in open(trace))
    start = time.monotonic()
    page, _, status, text = rb.report(tool, trace, folder, name, ["--bitrate", "500000"])
    written = time.monotonic() - start
    if status >= 64:
        raise RuntimeError(text)
    opened, zoomed, searched = [], [], []
    for _ in range(runs):  # a fresh browser each time: nothing cached
        b = rb.Browser(width=1400, height=1000)
        try:
            opened.append(b.open(page))
            d = b.driver
            zoomed.append(d.execute_script(
                "var t=performance.now();document.getElementById('zoom-in').click();"
                "return performance.now()-t;"))
            # From the change of the search box to the list showing the
            # matches; a list of over 20,000 exchanges waits 250 ms for the
            # typing to pause first.
            searched.append(d.execute_script(
                "var t=performance.now(),s=document.getElementById('search'),"
                "l=document.getElementById('exchange-list');s.value='41 42 43';"
                "s.dispatchEvent(new Event('change'));return new Promise(function(done){"
                "(function poll(){if(l.getAttribute('data-query')==='41 42 43')"
                "done(performance.now()-t);else setTimeout(poll,5);})();});"))
            if b.console_errors():
                raise RuntimeError("script errors on " + page)
        finally:
            b.close()
    print("%-14s %7d frames  page %6.1f MiB  written in %.2f s  opened and drawn in %s  "
          "zoom %s  search %s" % (name, frames, os.path.getsize(page) / 1048576, written,
                                  median_ms(opened), median_ms(zoomed), median_ms(searched)))


def main(argv):
    tool = rb.tool_of(argv, "report_page")
    runs = int(argv[1]) if len(argv) > 1 else 3
    with tempfile.TemporaryDirectory(prefix="oxel-page-") as folder:
        for trace in (download_trace(tool, folder), exchanges_trace(folder)):
            measure(tool, trace, folder, runs)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
