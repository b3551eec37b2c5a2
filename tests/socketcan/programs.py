# SPDX-License-Identifier: MIT
"""Programs the suites run beside the one under test (candump, can-utils'
ISO-TP tools, a decoding pipeline): their output read line by line as it
comes, and the waits for a line with a deadline."""

import os
import queue
import signal
import subprocess
import threading
import time


class Program:
    """A running program (or a shell pipeline) in a process group of its
    own, whose standard output is read on a thread of its own; stop() ends
    the group (SIGINT, as Ctrl-C would, then SIGKILL) and joins the reader."""

    def __init__(self, args, shell=False, stdin=None):
        self.args = args
        self.proc = subprocess.Popen(args, shell=shell, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.lines = []  # every line so far; appended by the reader, read after wait_line
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_line(self, predicate, timeout_s=60.0, poke=None, poke_every_s=0.5):
        """The first line from now on that satisfies predicate. poke() is
        called at once and again every poke_every_s while none came (to
        nudge a program that may not listen yet); AssertionError at the
        deadline or at the end of the output."""
        deadline = time.monotonic() + timeout_s
        next_poke = time.monotonic()
        while True:
            now = time.monotonic()
            if now >= deadline:
                raise AssertionError("%r: no such line within %g s; output: %r"
                                     % (self.args, timeout_s, self.lines))
            if poke is not None and now >= next_poke:
                poke()
                next_poke = now + poke_every_s
            wait = min(deadline, next_poke if poke is not None else deadline) - now
            try:
                line = self._queue.get(timeout=max(wait, 0.001))
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("%r ended (status %s) without such a line; output: %r"
                                     % (self.args, self.proc.poll(), self.lines))
            self.lines.append(line)
            if predicate(line):
                return line

    def stop(self, timeout_s=30.0):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGINT)
                self.proc.wait(timeout_s)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._reader.join(timeout_s)
        while True:
            try:
                line = self._queue.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.lines.append(line)
        return self.lines

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
