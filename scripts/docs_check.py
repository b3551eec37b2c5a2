#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Fails when the docs say what the tree does not:

- the README's demo excerpt (the fenced block after the comment "oxeltool
  demo prints these lines") is not a run of lines that `oxeltool demo`
  prints (times in "(0.136 ms)" aside);
- the README's host example (the ```c block) does not compile, or, linked
  with tests/docs/readme_host.c (a bus that is the simulated ECU), does not
  print the VIN;
- a name the docs give in backticks is not in the tree: a path or file name
  (a file name in a layout row under that row's folder), a module of a
  layout row (a file or folder of that name in the row's folder), a class,
  function or macro (Class::Member: the member in the class's declaration
  or defined as Class::Member);
- a relative link of a doc leads nowhere;
- the release version differs between CMake, the Python package and the
  newest entry of CHANGELOG.md, or the packages' copyright differs from
  LICENSE.

    scripts/docs_check.py [ROOT] --oxeltool PATH --version V [--cc CC --lib-dir DIR...]
                          [--readme FILE] [--names FILE...]

--readme (default README.md) is the file whose demo excerpt and example are
checked; --names (default README.md, CONTRIBUTING.md, CHANGELOG.md, docs/*.md)
the files whose names and links are checked (only the links of the records
of earlier trees, HISTORY). Without --cc the example is not built.
Debian's python3 only: the standard library.
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

DEMO_MARKER = "oxeltool demo prints these lines"
TIME = re.compile(r"\(\d+\.\d+ ms\)")
SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".py", ".cmake", ".txt", ".sh", ".in")
FILE_SUFFIXES = (".h", ".c", ".cpp", ".py", ".sh", ".cmake", ".md", ".txt", ".json", ".toml",
                 ".map", ".in", ".1", ".png", ".typed")
IDENTIFIER = re.compile(r"^[A-Za-z_~][A-Za-z0-9_]*(::[A-Za-z_~][A-Za-z0-9_]*)*(\(\))?$")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
CODE = re.compile(r"`([^`\n]+)`")


class Tree:
    """The project's files and the text of its sources."""

    def __init__(self, root):
        self.root = root
        self.files = []
        for here, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if d not in (".git", "build", "__pycache__")
                       and not d.startswith(".pytest") and not d.endswith(".egg-info")]
            for name in names:
                self.files.append(os.path.relpath(os.path.join(here, name), root))
        self.dirs = {os.path.dirname(f) for f in self.files}
        self.dirs |= {d for f in self.files for d in parents(f)}
        self.sources = {}
        for f in self.files:
            if f.endswith(SOURCE_SUFFIXES) and "/fixture/" not in f and "/corpus/" not in f:
                with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
                    self.sources[f] = fh.read()
        self.words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", "\n".join(self.sources.values())))

    def exists(self, path):
        """A file or folder, or a program built from a source of that name."""
        path = path.rstrip("/")
        return path in self.dirs or any(path + suffix in self.files
                                        for suffix in ("", ".cpp", ".c"))

    def has_file_named(self, name, folder=""):
        prefix = folder.rstrip("/") + "/" if folder else ""
        return any(f.startswith(prefix) and (f == prefix + name or f.endswith("/" + name))
                   for f in self.files)

    def has_module(self, name, folder):
        folder = folder.rstrip("/")
        return any(os.path.dirname(f) == folder and os.path.basename(f).split(".")[0] == name
                   for f in self.files) or os.path.join(folder, name) in self.dirs

    def has_member(self, cls, member):
        if re.search(r"\b%s::%s\b" % (re.escape(cls), re.escape(member)), self.all_sources()):
            return True
        for text in self.sources.values():
            for m in re.finditer(r"\b(?:class|struct)\s+%s\b[^;{]*\{" % re.escape(cls), text):
                if re.search(r"\b%s\b" % re.escape(member), body(text, m.end() - 1)):
                    return True
        return False

    def all_sources(self):
        return "\n".join(self.sources.values())


def parents(path):
    parts = path.split("/")[:-1]
    return ["/".join(parts[:i]) for i in range(1, len(parts) + 1)]


def body(text, brace):
    """The text between the brace at `brace` and its match."""
    depth = 0
    for i in range(brace, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return text[brace:i]
    return text[brace:]


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def fenced_block_after(lines, start):
    """(first line number, lines) of the fenced block that follows line `start`."""
    i = start + 1
    while i < len(lines) and not lines[i].startswith("```"):
        i += 1
    first = i + 1
    j = first
    while j < len(lines) and not lines[j].startswith("```"):
        j += 1
    return first + 1, lines[first:j]


# -- the demo excerpt ----------------------------------------------------------------------

def check_demo(readme, oxeltool, faults):
    lines = read_lines(readme)
    marks = [i for i, line in enumerate(lines) if DEMO_MARKER in line]
    if not marks:
        faults.append("%s: no demo excerpt (a block after '%s')" % (readme, DEMO_MARKER))
        return
    lineno, excerpt = fenced_block_after(lines, marks[0])
    run = subprocess.run([oxeltool, "demo"], capture_output=True, text=True, timeout=120)
    printed = [TIME.sub("(… ms)", line) for line in run.stdout.splitlines()]
    wanted = [TIME.sub("(… ms)", line) for line in excerpt]
    if run.returncode != 0:
        faults.append("%s: oxeltool demo ended with status %d" % (oxeltool, run.returncode))
    if not wanted:
        faults.append("%s:%d: the demo excerpt is empty" % (readme, lineno))
        return
    starts = [i for i, line in enumerate(printed) if line == wanted[0]]
    best = (0, None)
    for s in starts:
        n = 0
        while n < len(wanted) and s + n < len(printed) and printed[s + n] == wanted[n]:
            n += 1
        if n == len(wanted):
            return
        best = max(best, (n, s), key=lambda b: b[0])
    if best[1] is None:
        faults.append("%s:%d: the demo does not print the excerpt's first line: %s" % (
            readme, lineno, excerpt[0]))
        return
    n, s = best
    got = printed[s + n] if s + n < len(printed) else "(the end of the output)"
    faults.append("%s:%d: the demo excerpt is not what oxeltool demo prints: the excerpt has "
                  "'%s' where the demo prints '%s'" % (readme, lineno + n, excerpt[n], got))


# -- the host example ----------------------------------------------------------------------

def check_example(readme, root, cc, lib_dirs, faults):
    lines = read_lines(readme)
    starts = [i for i, line in enumerate(lines) if line.strip() == "```c"]
    if not starts:
        faults.append("%s: no host example (a ```c block)" % readme)
        return
    lineno, code = fenced_block_after(lines, starts[0] - 1)
    harness = os.path.join(root, "tests", "docs", "readme_host.c")
    with tempfile.TemporaryDirectory() as work:
        sample = os.path.join(work, "readme_example.c")
        with open(sample, "w") as f:
            f.write("#line %d \"%s\"\n" % (lineno, readme) + "\n".join(code) + "\n")
        program = os.path.join(work, "readme_example")
        command = [cc, "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                   "-I" + os.path.join(root, "libUDS", "include"), "-I" + os.path.join(root, "simecu"),
                   "-o", program, sample, harness]
        command += ["-L" + d for d in lib_dirs] + ["-loxel", "-lsimecu_c"]
        built = subprocess.run(command, capture_output=True, text=True)
        if built.returncode != 0:
            faults.append("%s:%d: the host example does not build:\n%s" % (
                readme, lineno, (built.stdout + built.stderr).strip()))
            return
        env = dict(os.environ, LD_LIBRARY_PATH=":".join(lib_dirs))
        ran = subprocess.run([program], capture_output=True, text=True, env=env, timeout=60)
        if ran.returncode != 0 or "VIN: OXELSIMECU0000001" not in ran.stdout:
            faults.append("%s:%d: the host example, on the simulated ECU, printed %r (status %d), "
                          "not the VIN" % (readme, lineno, ran.stdout, ran.returncode))


# -- names and links -----------------------------------------------------------------------

def row_folder(line):
    """The folder a table row is about: a folder in its first or second cell."""
    for cell in line.strip("|").split("|")[:2]:
        for token in CODE.findall(cell):
            if token.endswith("/") and " " not in token:
                return token
    return None


def name_fault(tree, token, folder):
    """Why `token` is no name of the tree, or None (also for what is no name)."""
    token = token.strip()
    if " " in token or "*" in token or token.startswith(("-", "/", "$", "<", "..")) or ".so" in token:
        return None
    if "/" in token:
        top = token.split("/")[0]
        if not os.path.isdir(os.path.join(tree.root, top)) or top == "build":
            return None
        return None if tree.exists(token) else "no such file or folder"
    if token.endswith(FILE_SUFFIXES) and re.match(r"^[\w.-]+$", token):
        if folder:
            return None if tree.has_file_named(token, folder) else "no such file in %s" % folder
        return None if tree.has_file_named(token) else "no such file"
    if folder and re.match(r"^[a-z][a-z0-9_]*$", token):
        return None if tree.has_module(token, folder) else "no module %s in %s" % (token, folder)
    parts = token.split(".")
    if len(parts) == 2 and all(IDENTIFIER.match(p) for p in parts) and parts[0][:1].isupper():
        missing = [p for p in parts if p not in tree.words]
        return "%s not in the sources" % " and ".join(missing) if missing else None
    if not IDENTIFIER.match(token):
        return None
    name = token[:-2] if token.endswith("()") else token
    if "::" in name:
        cls, member = name.split("::")[-2:]
        if cls not in tree.words:
            return "no class %s" % cls
        return None if tree.has_member(cls, member) else "%s has no member %s" % (cls, member)
    if name[:1].isupper() or "_" in name:
        return None if name in tree.words else "not in the sources"
    return None


def check_names(doc, tree, faults):
    history = os.path.relpath(doc, tree.root) in HISTORY
    for n, line in enumerate(read_lines(doc), 1):
        folder = row_folder(line) if line.startswith("|") else None
        for token in [] if history else CODE.findall(line):
            why = name_fault(tree, token, folder if token != folder else None)
            if why:
                faults.append("%s:%d: `%s`: %s" % (doc, n, token, why))
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                continue
            path = os.path.normpath(os.path.join(os.path.dirname(doc), target.split("#")[0]))
            if not os.path.exists(path):
                faults.append("%s:%d: the link %s leads nowhere" % (doc, n, target))


# Records of earlier trees: their links are checked, not their names.
HISTORY = ("docs/complexity.md",)


# -- version and licence -------------------------------------------------------------------

def check_release(root, version, faults):
    with open(os.path.join(root, "python", "oxel", "__init__.py")) as f:
        m = re.search(r'^__version__ = "([^"]+)"', f.read(), re.M)
    if not m or m.group(1) != version:
        faults.append("python/oxel/__init__.py: __version__ %s, the release is %s" % (
            m.group(1) if m else "missing", version))
    newest = next((line for line in read_lines(os.path.join(root, "CHANGELOG.md"))
                   if line.startswith("## ")), "")
    if not re.match(r"^## %s \(\d{4}-\d\d-\d\d\)$" % re.escape(version), newest):
        faults.append("CHANGELOG.md: the newest entry is '%s', not '## %s (date)'" % (
            newest, version))
    licence = open(os.path.join(root, "LICENSE")).read()
    if "the liboxel authors" not in licence:
        faults.append("LICENSE: no copyright of the liboxel authors")
    text = licence[licence.find("Permission is hereby granted"):].split()
    copyright_file = open(os.path.join(root, "cmake", "debian", "copyright")).read()
    expat = copyright_file[copyright_file.find("Permission is hereby granted"):]
    if not text or [w for w in expat.split() if w != "."] != text:
        faults.append("cmake/debian/copyright: its licence text is not LICENSE's")


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--oxeltool", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--cc")
    parser.add_argument("--lib-dir", action="append", default=[])
    parser.add_argument("--readme")
    parser.add_argument("--names", nargs="*")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    readme = args.readme or os.path.join(root, "README.md")
    names = args.names or [os.path.join(root, f) for f in ("README.md", "CONTRIBUTING.md",
                                                             "CHANGELOG.md")] + \
        sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    tree = Tree(root)
    faults = []
    check_demo(readme, args.oxeltool, faults)
    if args.cc:
        check_example(readme, root, args.cc, args.lib_dir, faults)
    for doc in names:
        check_names(doc, tree, faults)
    check_release(root, args.version, faults)
    for fault in faults:
        print(fault.replace(root + "/", ""))
    print("%d docs checked, %d faults" % (len(set(names) | {readme}), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
