#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The memory of a parsed oxeltool script: peak resident size of the tool
# reading scripts of a million lines (and one naming a 1 MiB image 80 times),
# each ending in a bad line, so the whole script is parsed and nothing is sent.
# Usage: benchmarks/script_memory.sh [build dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(cd "${1:-build/release}" && pwd)/tools/oxeltool
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

peak_kb() { # <script>: the tool's peak RSS in KiB
  /usr/bin/time -f %M "$tool" script "$1" 2>&1 >/dev/null | tail -n 1
}

python3 - "$scratch" <<'PY'
import os, sys
d = sys.argv[1]
def write(name, lines, repeat):
    with open(os.path.join(d, name), "w") as f:
        for _ in range(repeat):
            f.write(lines)
        f.write("bad!line\n")
write("one-request.txt", "3E 00\n", 1000000)
write("four-kinds.txt", "10 03\nread VIN\nexpect 62 F1 90 *\ndelay 0\n", 250000)
write("distinct.txt", "".join("22 %02X %02X\n" % (i >> 8 & 0xFF, i & 0xFF) for i in range(65536)), 15)
# A 1 MiB Intel HEX image, named by 80 download lines.
with open(os.path.join(d, "app.hex"), "w") as f:
    for a in range(0, 1 << 20, 32):
        if a % 0x10000 == 0:
            rec = [2, 0, 0, 4, a >> 24 & 0xFF, a >> 16 & 0xFF]
            f.write(":" + "".join("%02X" % b for b in rec) + "%02X\n" % (-sum(rec) & 0xFF))
        rec = [32, a >> 8 & 0xFF, a & 0xFF, 0] + [(a + i) & 0xFF for i in range(32)]
        f.write(":" + "".join("%02X" % b for b in rec) + "%02X\n" % (-sum(rec) & 0xFF))
    f.write(":00000001FF\n")
write("downloads.txt", "download %s/app.hex\n" % d, 80)
write("empty.txt", "", 0)
PY

printf '%-16s %10s %10s\n' script lines "peak KiB"
for s in empty one-request four-kinds distinct downloads; do
  f=$scratch/$s.txt
  printf '%-16s %10s %10s\n' "$s" "$(wc -l <"$f")" "$(peak_kb "$f")"
done
