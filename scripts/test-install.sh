#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages of a folder with dpkg, uses them as installed
# (the C consumers through CMake and pkg-config, among them the host test
# against the installed simulated ECU; oxeltool's demo and manual page; the
# Python package with the system's python3 and no environment variables, a
# shipped example), purges them and checks that the
# file system holds what it held before: no byte-compiled files, folders or
# links left behind. Needs root; the caller makes sure none of the packages
# was installed before (scripts/test-python.sh does). The lock file is held
# from the first snapshot to the last, so that no other package operation of
# this machine (taking the same lock) falls in between.
# Usage: scripts/test-install.sh <folder with the .deb files> <lock file>
set -euo pipefail
cd "$(dirname "$0")/.."
debs=$(cd "$1" && pwd)
lock=$2
if [ -z "${OXEL_INSTALL_LOCKED:-}" ]; then
  OXEL_INSTALL_LOCKED=1 exec flock "$lock" "$0" "$@"
fi
work=$(mktemp -d)
packages=(python3-oxel oxeltool libsimecu-c-dev libsimecu-c1 liboxel-dev liboxel20231025)

snapshot() { # the names under the folders packages may touch
  find /usr /etc /var/lib/dpkg/info -xdev -not -path '/etc/ld.so.cache' 2>/dev/null | sort
}
purge() {
  dpkg --purge "${packages[@]}" >/dev/null
}
cleanup() {
  # A failure half-way must not leave the packages on the machine.
  if dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | grep -q ' installed$'; then
    purge || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

snapshot >"$work/before"
debs_of=()
for p in "${packages[@]}"; do
  debs_of+=("$debs/${p}"_*.deb)
done
dpkg -i "${debs_of[@]}" >/dev/null
echo "installed: $(dpkg-query -W -f='${Package} ${Version}  ' "${packages[@]}")"

echo "--- C consumer against /usr"
cmake -S tests/foundation/consumer -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=gcc >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/app"
"$work/consumer/ecu_app"
# shellcheck disable=SC2046 # the flags are a word list
gcc -std=c99 -Wall -Werror -o "$work/app-pc" tests/foundation/consumer/main.c $(pkg-config --cflags --libs oxel)
"$work/app-pc"
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Werror -o "$work/ecu-pc" tests/foundation/consumer/ecu_host.c \
  $(pkg-config --cflags --libs oxel oxel-simecu)
"$work/ecu-pc"

echo "--- oxeltool as installed"
demo=$(cd "$work" && oxeltool demo)
grep -q '^demo: 7 of 7 steps as expected$' <<<"$demo" || { echo "$demo"; echo "FAILED: oxeltool demo"; exit 1; }
echo "oxeltool demo: $(tail -n 1 <<<"$demo"); $(oxeltool --version)"
man -w oxeltool >/dev/null 2>&1 || [ -e /usr/share/man/man1/oxeltool.1.gz ] || {
  echo "FAILED: no manual page"; exit 1; }

echo "--- Python as installed"
(cd "$work" && env -u OXEL_LIBRARY -u OXEL_SIMECU_LIBRARY -u PYTHONPATH /usr/bin/python3 -c '
import oxel, oxel.sim, oxel.native, sys
assert oxel.__file__.startswith("/usr/lib/python3/dist-packages/oxel/"), oxel.__file__
print("oxel from", oxel.__file__, "library", oxel.native.library_path())
')
compgen -G "/usr/lib/python3/dist-packages/oxel/__pycache__/tester.*.pyc" >/dev/null || {
  echo "FAILED: py3compile did not byte-compile the package"; exit 1; }
out=$(cd "$work" && env -u OXEL_LIBRARY -u OXEL_SIMECU_LIBRARY -u PYTHONPATH \
  /usr/bin/python3 /usr/share/doc/python3-oxel/examples/read_vin.py)
echo "read_vin.py (installed example): $out"
case $out in *"[ERR]"*) echo "FAILED: the library's [ERR] line reached the output"; exit 1 ;; esac

echo "--- purge"
purge
snapshot >"$work/after"
if ! diff -u "$work/before" "$work/after"; then
  echo "FAILED: the packages left the files above behind (+) or took others (-)"
  exit 1
fi
echo "install, use, purge: nothing left behind"
