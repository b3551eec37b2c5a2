#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The verdict of a test run: reads every JUnit XML file below a results
folder (ctest's --output-junit, pytest's --junitxml, the script-level checks
of scripts/checks.sh, any other suite that writes one there), prints each
suite's counts, every skipped test with its reason, every failed test with
the end of its output, and as its last line the verdict of the whole run:

    N passed, N failed, N skipped

    scripts/summary.py [RESULTS]          (default: $OXEL_RESULTS_DIR, else build/results)
    scripts/summary.py --count FILE       the number of test cases in one file

Exits with 1 when a test failed, or when there are no results at all.
Debian's python3 only: the standard library.
"""

import os
import re
import sys
import xml.etree.ElementTree as ET

# What ctest writes for a GoogleTest skip: the reason is in the output.
GENERIC_SKIP_MESSAGES = {"", "SKIP_REGULAR_EXPRESSION_MATCHED", "SKIP_RETURN_CODE"}
FAILURE_LINES = 15


class Case:
    def __init__(self, suite, name, outcome, reason="", output=""):
        self.suite, self.name, self.outcome = suite, name, outcome
        self.reason, self.output = reason, output


def gtest_skip_reason(output):
    """The message of a GTEST_SKIP() in a test's output: the lines between
    "file:line: Skipped" and "[  SKIPPED ]"."""
    m = re.search(r": Skipped\n(.*?)\n?\[  SKIPPED \]", output, re.S)
    return " ".join(m.group(1).split()) if m else ""


def read_cases(path, suite):
    root = ET.parse(path).getroot()
    for case in root.iter("testcase"):
        name = case.get("name", "?")
        if case.get("classname") and case.get("classname") not in (name, suite):
            name = "%s.%s" % (case.get("classname"), name)
        output = "".join((e.text or "") for e in case.findall("system-out"))
        output += "".join((e.text or "") for e in case.findall("system-err"))
        failure = case.find("failure")
        if failure is None:
            failure = case.find("error")
        skipped = case.find("skipped")
        if failure is not None:
            detail = "\n".join(t.strip() for t in (failure.get("message", ""), failure.text or "",
                                                     output) if t.strip())
            yield Case(suite, name, "failed", output=detail)
        elif skipped is not None or case.get("status") in ("notrun", "disabled"):
            message = skipped.get("message", "") if skipped is not None else ""
            if message in GENERIC_SKIP_MESSAGES:
                message = gtest_skip_reason(output) or (
                    "disabled" if case.get("status") == "disabled" else "")
            yield Case(suite, name, "skipped", reason=message or "no reason given")
        else:
            yield Case(suite, name, "passed")


def result_files(folder):
    found = []
    for here, _, files in os.walk(folder):
        found += [os.path.join(here, f) for f in files if f.endswith(".xml")]
    return sorted(found)


def suite_name(folder, path):
    return os.path.splitext(os.path.relpath(path, folder))[0]


def tail(text, lines):
    return text.rstrip().splitlines()[-lines:]


def main(argv):
    if argv[:1] == ["--count"]:
        print(sum(1 for _ in ET.parse(argv[1]).getroot().iter("testcase")))
        return 0
    folder = argv[0] if argv else os.environ.get("OXEL_RESULTS_DIR", "build/results")
    files = result_files(folder) if os.path.isdir(folder) else []
    cases, unreadable = [], []
    for path in files:
        suite = suite_name(folder, path)
        try:
            found = list(read_cases(path, suite))
        except ET.ParseError as exc:
            unreadable.append("%s: not a JUnit file (%s)" % (path, exc))
            continue
        cases += found
        counts = {k: sum(1 for c in found if c.outcome == k) for k in ("passed", "failed", "skipped")}
        print("%-24s %d passed, %d failed, %d skipped" % (
            suite + ":", counts["passed"], counts["failed"], counts["skipped"]))

    skipped = [c for c in cases if c.outcome == "skipped"]
    failed = [c for c in cases if c.outcome == "failed"]
    if skipped:
        print("\nskipped (%d):" % len(skipped))
        for c in skipped:
            print("  %s: %s: %s" % (c.suite, c.name, c.reason))
    if failed:
        print("\nfailed (%d):" % len(failed))
        for c in failed:
            print("  %s: %s" % (c.suite, c.name))
            for line in tail(c.output, FAILURE_LINES):
                print("      | " + line[:200])
    for problem in unreadable:
        print("\n" + problem)
    if not cases:
        print("\nno test results in %s" % folder)
    passed = len(cases) - len(skipped) - len(failed)
    print("\n%d passed, %d failed, %d skipped" % (passed, len(failed) + len(unreadable),
                                                  len(skipped)))
    return 1 if failed or unreadable or not cases else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
