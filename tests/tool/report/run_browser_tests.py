#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""ctest's entry for the report page's browser tests (test_report_page.py):

    run_browser_tests.py OXELTOOL SUITE FOLDER [sanitized]

runs them with pytest against that oxeltool and writes their JUnit file as
SUITE.xml into $OXEL_RESULTS_DIR (where scripts/test.sh gathers every
suite's), else into FOLDER. Status 77, ctest's skip, when the browser is not
installed: the JUnit file then holds each test as skipped, with the reason.
Debian's python3, which has python3-selenium and python3-pytest.
"""

import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pytest  # noqa: E402

import reportbrowser  # noqa: E402


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 64
    tool, suite, folder = argv[:3]
    os.environ["OXELTOOL"] = os.path.abspath(tool)
    if argv[3:4] == ["sanitized"]:
        os.environ["OXEL_SANITIZED"] = "1"
    results = os.environ.get("OXEL_RESULTS_DIR") or folder
    os.makedirs(results, exist_ok=True)
    status = pytest.main([os.path.join(HERE, "test_report_page.py"), "-q", "-rs",
                          "-p", "no:cacheprovider", "-o", "junit_suite_name=" + suite,
                          "--junitxml=" + os.path.join(results, suite + ".xml")])
    reason = reportbrowser.missing()
    if status == 0 and reason:
        print("skipped: " + reason)
        return 77
    return int(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
