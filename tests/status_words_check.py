#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when the Python package's status codes or words differ from the
public header's, the one source of them (OXEL_STATUS_* and
OXEL_STATUS_WORDS in libUDS/include/oxel.h). The package keeps copies
because an installed package has no header to read; this keeps them true.
The files are read, not imported, so no library needs to load.
Usage: status_words_check.py SOURCE_DIR
"""
import ast
import pathlib
import re
import sys


def header_table(root):
    text = (root / "libUDS/include/oxel.h").read_text(encoding="utf-8")
    codes = {name: int(value) for name, value in
             re.findall(r"#define OXEL_STATUS_(\w+) (\d+)", text)}
    words = {codes[name]: word for name, word in
             re.findall(r'X\(OXEL_STATUS_(\w+), "([^"]+)"\)', text)}
    return codes, words


def assignments(path):
    """The top-level NAME = literal assignments of a Python file."""
    found = {}
    for node in ast.parse(path.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1:
            target = node.targets[0]
            if isinstance(target, ast.Name):
                try:
                    found[target.id] = ast.literal_eval(node.value)
                except ValueError:
                    pass
    return found


def main():
    root = pathlib.Path(sys.argv[1])
    codes, words = header_table(root)
    faults = []
    if set(words) != set(codes.values()):
        faults.append(f"oxel.h: OXEL_STATUS_WORDS covers {sorted(words)}, "
                      f"the codes are {sorted(codes.values())}")
    python_words = assignments(root / "python/oxel/errors.py").get("STATUS_WORDS")
    if python_words != words:
        faults.append(f"python/oxel/errors.py: STATUS_WORDS is {python_words}, "
                      f"the header says {words}")
    native = assignments(root / "python/oxel/native.py")
    for name, value in codes.items():
        if native.get("STATUS_" + name) != value:
            faults.append(f"python/oxel/native.py: STATUS_{name} is "
                          f"{native.get('STATUS_' + name)}, the header says {value}")
    for fault in faults:
        print(fault)
    print(f"{len(codes)} status codes, {len(faults)} disagreements")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
