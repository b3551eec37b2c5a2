#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The cognitive complexity of every function of the library, the tool and the
simulated ECU, by clang-tidy (readability-function-cognitive-complexity).

    scripts/complexity.py [--build DIR]              check: fails above the limits
    scripts/complexity.py [--build DIR] --table      per-area tables, Markdown
    scripts/complexity.py --limit N FILE...          check these files alone

The limits: the library (libUDS/src) 20, the tool (tools/) and the simulated
ECU (simecu/) 25; a function above its area's limit fails the check unless
ALLOWED names it. Each source of the build's compile_commands.json in an area
is analysed once, in parallel; the functions of the project's headers are
counted once. Files outside the compile database (a fixture) are compiled as
C++17 with the project's include folders.
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# (name, folder relative to the root, limit)
AREAS = [
    ("library", "libUDS/src/", 20),
    ("tool", "tools/", 25),
    ("simulated ECU", "simecu/", 25),
]

# Functions above their limit that their owners are splitting, each with
# the reason; remove a line when its function is split. Keys: (file
# relative to the root, function name).
ALLOWED = {}

CHECKS = "-*,readability-function-cognitive-complexity,readability-function-size"
CONFIG = (
    "{CheckOptions: ["
    "{key: readability-function-cognitive-complexity.Threshold, value: 0},"
    "{key: readability-function-cognitive-complexity.DescribeBasicIncrements, value: false},"
    "{key: readability-function-size.LineThreshold, value: 0}]}"
)

WARNING = re.compile(
    r"^(?P<file>/[^:]+):(?P<line>\d+):\d+: warning: function '(?P<name>[^']+)' "
    r"(?:has cognitive complexity of (?P<cc>\d+)|exceeds recommended size)"
)
SIZE = re.compile(r"^(?P<file>/[^:]+):(?P<line>\d+):\d+: note: (?P<lines>\d+) lines including")


def clang_tidy():
    for name in ("clang-tidy", "clang-tidy-14", "clang-tidy-15", "clang-tidy-16"):
        if shutil.which(name):
            return name
    sys.exit("complexity: clang-tidy not found (scripts/install-deps.sh installs it)")


def area_of(rel):
    for area in AREAS:
        if rel.startswith(area[1]):
            return area
    return None


def sources(build):
    """The C++ sources of the compile database that lie in an area."""
    database = build / "compile_commands.json"
    if not database.exists():
        sys.exit(f"complexity: no {database} (configure the build first)")
    files = set()
    for entry in json.loads(database.read_text()):
        path = pathlib.Path(entry["directory"], entry["file"]).resolve()
        if path.suffix == ".cpp" and area_of(relative(path)):
            files.add(path)
    return sorted(files)


def relative(path):
    try:
        return pathlib.Path(path).resolve().relative_to(ROOT).as_posix()
    except ValueError:
        return str(path)


def analyse(tidy, build, path, in_database):
    """{(file, line, name): [complexity, lines]} of one source and its headers."""
    command = [tidy, "--quiet", f"--checks={CHECKS}", f"--config={CONFIG}",
               "--header-filter=" + re.escape(str(ROOT)) + "/(libUDS/src|tools|simecu)/"]
    if in_database:
        command += ["-p", str(build), str(path)]
    else:
        includes = [f"-I{ROOT / d}" for d in ("libUDS/include", "libUDS/src", "simecu", "tools")]
        command += [str(path), "--", "-std=c++17", *includes]
    run = subprocess.run(command, capture_output=True, text=True)
    found, last = {}, None
    for text in run.stdout.splitlines():
        if m := WARNING.match(text):
            last = (relative(m["file"]), int(m["line"]), m["name"])
            entry = found.setdefault(last, [0, 0])
            if m["cc"]:
                entry[0] = int(m["cc"])
        elif (m := SIZE.match(text)) and last is not None:
            found[last][1] = int(m["lines"])
    return found


def measure(build, files, in_database, jobs):
    tidy = clang_tidy()
    functions = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for found in pool.map(lambda f: analyse(tidy, build, f, in_database), files):
            for key, (cc, lines) in found.items():
                old = functions.get(key, [0, 0])
                functions[key] = [max(old[0], cc), max(old[1], lines)]
    return functions


def check(functions, limit_of):
    faults = []
    for (rel, line, name), (cc, _) in sorted(functions.items()):
        limit = limit_of(rel)
        if limit is not None and cc > limit and (rel, name) not in ALLOWED:
            faults.append(f"{rel}:{line}: {name} has cognitive complexity {cc} (limit {limit})")
    for fault in faults:
        print(fault)
    allowed = sorted(k for k in ALLOWED if any((f, n) == k for f, _, n in functions))
    for rel, name in allowed:
        print(f"{rel}: {name} allowed for now: {ALLOWED[(rel, name)]}")
    print(f"complexity: {len(functions)} functions, {len(faults)} above their limit")
    return 1 if faults else 0


def table(functions, top):
    for name, folder, limit in AREAS:
        rows = [(cc, lines, rel, fn) for (rel, _, fn), (cc, lines) in functions.items()
                if rel.startswith(folder)]
        if not rows:
            continue
        over = sum(1 for r in rows if r[0] > limit)
        print(f"\n{name} ({folder}): {len(rows)} functions, {sum(r[1] for r in rows)} lines, "
              f"{over} above {limit}, largest {max(r[1] for r in rows)} lines, "
              f"most complex {max(r[0] for r in rows)}\n")
        print("| function | file | lines | cognitive complexity |")
        print("|---|---|---:|---:|")
        for cc, lines, rel, fn in sorted(rows, key=lambda r: (-r[0], -r[1]))[:top]:
            print(f"| `{fn}` | {rel[len(folder):]} | {lines} | {cc} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build/release"),
                        help="the build whose compile_commands.json is read")
    parser.add_argument("--table", action="store_true", help="print the per-area tables")
    parser.add_argument("--top", type=int, default=10, help="functions per table")
    parser.add_argument("--limit", type=int, help="the limit for the FILEs given")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("files", nargs="*", help="check these files alone (with --limit)")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    if args.files:
        if args.limit is None:
            parser.error("FILEs need --limit")
        files = [pathlib.Path(f).resolve() for f in args.files]
        return check(measure(build, files, False, args.jobs), lambda rel: args.limit)
    functions = measure(build, sources(build), True, args.jobs)
    if args.table:
        table(functions, args.top)
        return 0

    def limit_of(rel):
        area = area_of(rel)
        return area[2] if area else None

    return check(functions, limit_of)


if __name__ == "__main__":
    sys.exit(main())
