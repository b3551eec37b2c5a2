# SPDX-License-Identifier: MIT
"""The report page of `oxeltool report` in headless Chromium, driven through
chromedriver with Selenium (Debian's chromium, chromium-driver and
python3-selenium): shared by the browser tests, the screenshots of
tools/README.md (scripts/report-screenshots.py) and the page's load-time
benchmark (benchmarks/report_page.py).

The browser is found on PATH (chromium, chromedriver) or named by
OXEL_CHROMIUM and OXEL_CHROMEDRIVER. It runs headless, offline, with a fresh
profile; as root its sandbox cannot start, so it is switched off there only.
"""

import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
VEHICLE_TRACE = os.path.join(HERE, "vehicle_session.log")

# The flash session of the tests and the screenshots: a 1 MiB download on
# the paced CAN FD bus, recorded by the tool itself.
FLASH_BUS = ["--fd", "--bitrate", "1000000", "--dbitrate", "5000000"]
FLASH_BYTES = 1048576

# Generous: a sanitizer build on a loaded machine is slow.
DEADLINE_S = 120


def missing():
    """Why the browser cannot run here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed (scripts/install-deps.sh installs it)"
    for what, path in (("chromium", chromium()), ("chromedriver", chromedriver())):
        if not path:
            return "%s is not installed (scripts/install-deps.sh installs it)" % what
    return None


def tool_of(argv, program):
    """The oxeltool of the build folder argv[0] (default build/release), for a
    script that needs the browser too; exits with the reason when it is not
    installed."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
    build = argv[0] if argv else os.path.join(root, "build", "release")
    reason = missing()
    if reason:
        raise SystemExit("%s: %s" % (program, reason))
    return os.path.join(build, "tools", "oxeltool")


def chromium():
    return os.environ.get("OXEL_CHROMIUM") or shutil.which("chromium")


def chromedriver():
    return os.environ.get("OXEL_CHROMEDRIVER") or shutil.which("chromedriver")


class Browser:
    """One headless Chromium with a profile of its own, closed by close()."""

    def __init__(self, width=1400, height=1000):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="oxel-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium()
        for flag in ("--headless", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage", "--hide-scrollbars",
                     "--user-data-dir=" + self.profile,
                     "--window-size=%d,%d" % (width, height)):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(executable_path=chromedriver()),
                                       options=options)
        self.driver.set_page_load_timeout(DEADLINE_S)
        self.driver.set_script_timeout(DEADLINE_S)

    def open(self, page):
        """Loads the page from file:// and waits until it has drawn itself;
        returns the milliseconds from the start of the navigation to then."""
        self.driver.get("file://" + os.path.abspath(page))
        self.wait_for(lambda d: d.find_element("tag name", "body")
                      .get_attribute("data-rendered") == "yes")
        return int(self.driver.find_element("tag name", "body").get_attribute("data-render-ms"))

    def wait_for(self, condition, timeout=DEADLINE_S):
        from selenium.webdriver.support.ui import WebDriverWait
        return WebDriverWait(self.driver, timeout).until(condition)

    def capture(self, path, first, last=None, margin=8):
        """A PNG of the page from the top of element `first` to the bottom
        of `last` (default: first), in the window's width, below the fold
        too."""
        import base64
        top, bottom, width = self.driver.execute_script(
            "var a=arguments[0].getBoundingClientRect(),b=arguments[1].getBoundingClientRect();"
            "return [a.top+window.scrollY,b.bottom+window.scrollY,"
            "document.documentElement.clientWidth];", first, last or first)
        top = max(0, top - margin)
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": top, "width": width, "height": bottom + margin - top,
                     "scale": 1}})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def console_errors(self):
        """The console's errors since the last call (the log is read once)."""
        return [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def run_tool(tool, args, timeout=DEADLINE_S * 5):
    """oxeltool with args: (status, standard output, standard error)."""
    p = subprocess.run([tool] + list(args), capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def record_flash(tool, folder):
    """The flash session's trace, recorded by the tool on the paced bus."""
    trace = os.path.join(folder, "flash.log")
    status, out, err = run_tool(tool, FLASH_BUS + ["--trace", trace, "download", "--size",
                                                  str(FLASH_BYTES)])
    if status != 0:
        raise RuntimeError("recording the flash session failed (%d): %s%s" % (status, out, err))
    return trace


def report(tool, trace, folder, name, bus=()):
    """The page and the JSON file of a trace: (page, json, status, output)."""
    page = os.path.join(folder, name + ".html")
    data = os.path.join(folder, name + ".json")
    status, out, err = run_tool(tool, list(bus) + ["report", trace, "-o", page, "--json", data])
    return page, data, status, out + err


