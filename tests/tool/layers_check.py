#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when oxeltool's sources break their layering.

The folders of tools/ are layers, lowest first (LAYERS). A file may include
the files of its own layer and of the layers below it; an include of a higher
layer, an include circle among the tool's files (a header and its source
count as one module), or a simulator header outside the simulated buses
fails. Usage: layers_check.py TOOLS_DIR
"""
import pathlib
import re
import sys

LAYERS = ["base", "analysis", "buses", "session", "transfer", "script", "commands", "cli"]

# The simulated ECU's own headers: only the simulated buses include them, so
# no other layer depends on the simulator. The codec, CRC-32 and seed-key
# headers of simecu/ are helpers shared with the tool, and so is the paced
# bus's frame-bit arithmetic (the trace report's bus load).
SIMULATOR_HEADERS = {"simecu.h", "udsserver.h", "simecu_capi.h"}
SIMULATED_BUSES = {"buses/bus_sim.cpp", "buses/bus_replay.cpp", "buses/simbus.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes(tools):
    """{file relative to tools: [quoted includes]} of every source."""
    found = {}
    for path in sorted(tools.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            rel = path.relative_to(tools).as_posix()
            found[rel] = INCLUDE.findall(path.read_text(encoding="utf-8"))
    return found


def layer_of(rel):
    folder = rel.split("/")[0]
    return LAYERS.index(folder) if folder in LAYERS else None


def layer_faults(files):
    faults = []
    for rel, incs in files.items():
        own = layer_of(rel)
        if own is None:
            faults.append(f"{rel}: not in a layer folder ({', '.join(LAYERS)})")
            continue
        for inc in incs:
            if inc in SIMULATOR_HEADERS and rel not in SIMULATED_BUSES:
                faults.append(f"{rel}: includes the simulator's {inc}")
            target = layer_of(inc)
            if target is not None and target > own:
                faults.append(f"{rel}: includes {inc}, a higher layer ({LAYERS[target]})")
    return faults


def circle_faults(files):
    """Include circles among modules (a file's path without its suffix)."""
    module = lambda rel: rel.rsplit(".", 1)[0]
    edges = {}
    for rel, incs in files.items():
        targets = {module(i) for i in incs if i in files and module(i) != module(rel)}
        edges.setdefault(module(rel), set()).update(targets)
    faults, state = [], {}

    def visit(node, path):
        state[node] = "open"
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                faults.append("include circle: " + " -> ".join(path[path.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, path + [nxt])
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [node])
    return faults


def main():
    files = includes(pathlib.Path(sys.argv[1]))
    faults = layer_faults(files) + circle_faults(files)
    for fault in faults:
        print(fault)
    print(f"{len(files)} files in {len(LAYERS)} layers, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
