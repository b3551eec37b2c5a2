#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when the tool's UDS facts (tools/base/names.cpp: NRC names, service
names, which services have a sub-function) differ from the Python package's
(python/oxel/errors.py and services.py). Each language keeps one table of
its own; this keeps the two the same. The tool's side comes from
uds_names_dump, which prints its tables for every byte value; the package's
two modules are loaded alone, so that neither python-can nor a library is
needed.
Usage: uds_names_check.py SOURCE_DIR DUMP_COMMAND [ARGUMENT...]
"""
import pathlib
import subprocess
import sys
import types


def tool_facts(command):
    nrcs, services = {}, {}
    lines = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    for line in lines.splitlines():
        kind, code, *rest = line.split()
        if kind == "nrc":
            nrcs[int(code, 16)] = rest[0]
        else:
            services[int(code, 16)] = (rest[0], rest[1] == "1")
    return nrcs, services


def package_modules(root):
    """oxel.errors and oxel.services without the package's __init__."""
    package = types.ModuleType("oxel")
    package.__path__ = [str(root / "python" / "oxel")]
    sys.modules["oxel"] = package
    import oxel.errors
    import oxel.services
    return oxel.errors, oxel.services


def main():
    errors, python_services = package_modules(pathlib.Path(sys.argv[1]))
    nrcs, services = tool_facts(sys.argv[2:])
    faults = []
    if len(nrcs) != 256:
        faults.append(f"uds_names_dump printed {len(nrcs)} NRC names, not 256")
    for code, name in sorted(nrcs.items()):
        if errors.nrc_name(code) != name:
            faults.append(f"NRC 0x{code:02X}: the tool says {name}, "
                          f"the package {errors.nrc_name(code)}")
    names, with_sub_function = python_services.SERVICE_NAMES, python_services.SUB_FUNCTION_SERVICES
    for sid in sorted(set(services) | set(names) | set(with_sub_function)):
        tool = services.get(sid, ("?", False))  # "?": a service without a name
        package = (names.get(sid, "?"), sid in with_sub_function)
        if tool != package:
            faults.append(f"service 0x{sid:02X}: the tool says {tool}, the package {package}"
                          " (name, has a sub-function)")
    for fault in faults:
        print(fault)
    print(f"{len(nrcs)} NRC names, {len(services)} services, {len(faults)} disagreements")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
