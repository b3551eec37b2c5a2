#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every source file of the tree starts with the line of its licence,
"SPDX-License-Identifier: MIT", in the comment form of its language: on the
first line, or on the second after a "#!" line.

    scripts/spdx.py [--check] [ROOT]   lists the files without it; fails if any
    scripts/spdx.py --fix [ROOT]       adds the line where it is missing

ROOT defaults to the project's root. Source files are those of the git work
tree (tracked and new, ignored ones left out), or every file below ROOT when
it is no git work tree: C and C++ (.c .cc .cpp .h .hpp), CMake (CMakeLists.txt
.cmake .cmake.in), shell (.sh), Python (.py), JavaScript, HTML and CSS, TOML,
linker version scripts (.map), pkg-config templates (.pc.in), and executable
scripts without an extension that start with "#!". A file whose licence line
names another licence counts as missing it; --fix leaves such a file alone.
"""

import os
import subprocess
import sys

TAG = "SPDX-License-Identifier:"
LICENCE = "MIT"
# How far down the line may stand: the first line, or the second after "#!".
TOP_LINES = 2

HASH, SLASHES, BLOCK, MARKUP = "#", "//", "/*", "<!--"
STYLE_BY_SUFFIX = {
    ".c": BLOCK,
    ".cc": SLASHES,
    ".cpp": SLASHES,
    ".h": SLASHES,
    ".hpp": SLASHES,
    ".js": SLASHES,
    ".mjs": SLASHES,
    ".css": BLOCK,
    ".map": BLOCK,
    ".html": MARKUP,
    ".py": HASH,
    ".sh": HASH,
    ".cmake": HASH,
    ".toml": HASH,
}
STYLE_BY_NAME = {"CMakeLists.txt": HASH}
STYLE_BY_DOUBLE_SUFFIX = {".cmake.in": HASH, ".pc.in": HASH}

# Folders never looked into when the tree is walked without git.
SKIPPED_DIRS = {".git", "build", "install", "__pycache__", ".pytest_cache", ".mypy_cache",
                "node_modules"}
# Below the project's root only: the fixture that shows this check failing.
FIXTURE = "tests/spdx/fixture/"


def comment(style):
    line = {HASH: "# %s %s", SLASHES: "// %s %s", BLOCK: "/* %s %s */",
            MARKUP: "<!-- %s %s -->"}[style]
    return line % (TAG, LICENCE)


def style_of(path):
    """The comment style of a source file, or None for a file of no concern."""
    name = os.path.basename(path)
    if name in STYLE_BY_NAME:
        return STYLE_BY_NAME[name]
    for suffix, style in STYLE_BY_DOUBLE_SUFFIX.items():
        if name.endswith(suffix):
            return style
    suffix = os.path.splitext(name)[1]
    if suffix in STYLE_BY_SUFFIX:
        style = STYLE_BY_SUFFIX[suffix]
        if suffix == ".h" and first_line(path).startswith("/*"):
            return BLOCK  # a C header: the public ones keep to C comments
        return style
    if not suffix and os.access(path, os.X_OK) and first_line(path).startswith("#!"):
        return HASH
    return None


def first_line(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.readline()
    except OSError:
        return ""


def project_files(root):
    """Relative paths of the files to look at, sorted."""
    try:
        out = subprocess.run(
            ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
            check=True, capture_output=True).stdout.decode()
        inside = subprocess.run(["git", "-C", root, "rev-parse", "--show-prefix"], check=True,
                                capture_output=True, text=True).stdout.strip()
        if inside == "":  # root is the top of the work tree
            return sorted(p for p in out.split("\0") if p and os.path.isfile(os.path.join(root, p)))
    except (OSError, subprocess.CalledProcessError):
        pass
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not d.endswith(".egg-info")]
        for name in files:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def licence_line(lines):
    """(index, licence) of the SPDX line among the top lines, or (None, None)."""
    for i, line in enumerate(lines[:TOP_LINES]):
        if TAG in line:
            expression = line.split(TAG, 1)[1]
            for end in ("*/", "-->"):
                expression = expression.split(end, 1)[0]
            return i, expression.strip()
        if not (i == 0 and line.startswith("#!")):
            break
    return None, None


def fault(path, text):
    """Why the file lacks its licence line, or None when it has it."""
    lines = text.splitlines()
    index, licence = licence_line(lines)
    if index is not None:
        return None if licence == LICENCE else "names %s, not %s" % (licence, LICENCE)
    later = next((n for n, line in enumerate(lines, 1) if TAG in line), None)
    if later is not None:
        return "its %s line is on line %d, not at the top" % (TAG, later)
    return "no %s %s line" % (TAG, LICENCE)


def with_licence(text, style):
    """text with the licence line added at the top (after a "#!" line)."""
    line = comment(style) + "\n"
    if text.startswith("#!"):
        head, sep, rest = text.partition("\n")
        return head + "\n" + line + rest if sep else head + "\n" + line
    return line + text


def main(argv):
    fix = "--fix" in argv
    args = [a for a in argv if a not in ("--fix", "--check")]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    at_project_root = os.path.abspath(root) == os.path.abspath(
        os.path.join(os.path.dirname(__file__), ".."))
    faults, fixed, checked = [], [], 0
    for rel in project_files(root):
        if at_project_root and rel.startswith(FIXTURE):
            continue
        path = os.path.join(root, rel)
        style = style_of(path)
        if style is None:
            continue
        checked += 1
        with open(path, encoding="utf-8") as f:
            text = f.read()
        why = fault(rel, text)
        if why is None:
            continue
        if fix and why.startswith("no "):
            with open(path, "w", encoding="utf-8") as f:
                f.write(with_licence(text, style))
            fixed.append(rel)
        else:
            faults.append("%s: %s" % (rel, why))
    for rel in fixed:
        print("added the licence line: %s" % rel)
    for line in faults:
        print(line)
    print("%d source files, %d without their licence line%s" % (
        checked, len(faults), ", %d fixed" % len(fixed) if fix else ""))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
