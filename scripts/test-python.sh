#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python package and the Debian packages, against a release build tree:
#  1. the pytest suites (python/tests) on python-can's virtual bus;
#  2. the examples, each against the simulated ECU on the virtual bus;
#  3. the wheel (cmake --build ... --target python-wheel), built in the build
#     tree: it carries py.typed and both libraries, leaves the source tree as
#     it was, and installed with pip into a scratch virtual environment runs
#     an example with no environment variable; mypy over the package, and
#     mypy --strict over the typed example (clean) and a fixture of misuses
#     (an error each) against the package as the wheel installed it (its
#     py.typed included);
#  4. cpack's Debian packages, their dependencies, their copyright (the MIT
#     licence), their file lists and lintian's check (no errors); their files
#     unpacked into a scratch root, the C consumers (CMake and pkg-config,
#     and the host test against the simulated ECU) built against that root,
#     and a Python example run with nothing but that root;
#  5. as root, when none of them is installed yet: the packages installed
#     with dpkg, used from C, Python and the shell as installed, purged, and
#     the file system compared with what it was before (nothing left behind).
#     OXEL_SKIP_INSTALL=1 skips it; OXEL_APT_LOCK names the lock file taken
#     around dpkg (default /work/apt.lock where that folder is, else
#     /tmp/oxel-apt.lock).
# pytest writes $OXEL_RESULTS_DIR/pytest.xml, the other steps are the test
# cases of $OXEL_RESULTS_DIR/python-checks.xml (scripts/checks.sh; default
# folder build/results); each step runs even when one before it failed,
# unless it needs what that one made. Exits with 1 when anything failed.
# Usage: scripts/test-python.sh [build dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
build=$(cd "${1:-build/release}" && pwd)
# Debian's python3, where python3-can and pytest are: a python3 of pyenv or
# a virtual environment first on PATH has neither.
py=/usr/bin/python3
examples=(read_vin scripted_session download_progress functional_request typed_session)
packages=(liboxel20231025 liboxel-dev libsimecu-c1 libsimecu-c-dev oxeltool python3-oxel)
version=$(sed -n 's/^project(oxel VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
# shellcheck source=scripts/checks.sh
source scripts/checks.sh
results=$(checks_results_dir)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export PYTHONDONTWRITEBYTECODE=1
build_env=(OXEL_LIBRARY="$build/libUDS/liboxel.so.20231025"
  OXEL_SIMECU_LIBRARY="$build/simecu/libsimecu_c.so.1")

run_example() { # <example> [env assignments...]: its last line
  local example=$1
  shift
  if ! env "$@" "$py" "$root_dir/python/examples/$example.py" >"$scratch/out" 2>&1; then
    cat "$scratch/out"
    return 1
  fi
  grep -v '^\[ERR\]' "$scratch/out" | tail -n 1
}

echo "=== python: pytest"
pytest_rc=0
env "${build_env[@]}" OXEL_TOOL="$build/tools/oxeltool" "$py" -m pytest -q -rs -p no:cacheprovider \
  -o junit_suite_name=pytest \
  --junitxml="$results/pytest.xml" python/tests || pytest_rc=$?

checks_begin python-checks

echo "=== python: examples from the source tree"
for e in "${examples[@]}"; do
  check "example $e, from the source tree" run_example "$e" PYTHONPATH="$root_dir/python" \
    "${build_env[@]}"
done

echo "=== python: the wheel"
tree_state() { # the files of python/ with their sizes and times: what a build could touch
  find python -path '*/__pycache__' -prune -o -printf '%p %s %T@\n' | sort
}
build_wheel() {
  tree_state >"$scratch/tree-before"
  cmake --build "$build" --target python-wheel >"$scratch/wheel.log" 2>&1 || {
    cat "$scratch/wheel.log"
    return 1
  }
  tree_state >"$scratch/tree-after"
  diff -u "$scratch/tree-before" "$scratch/tree-after" || {
    echo "building the wheel wrote into the source tree (above)"
    return 1
  }
  local wheel
  wheel=$(ls "$build"/python/dist/oxel-"$version"-py3-none-linux_*.whl)
  echo "$wheel"
  "$py" -m zipfile -l "$wheel" | awk 'NR > 1 { print "  " $1 }' | tee "$scratch/wheel-files"
  for f in oxel/py.typed oxel/liboxel.so.20231025 oxel/libsimecu_c.so.1 oxel/__init__.py; do
    grep -qx "  $f" "$scratch/wheel-files" || { echo "the wheel lacks $f"; return 1; }
  done
  cp "$wheel" "$scratch/"
}
check "wheel: built in the build tree with py.typed and both libraries" build_wheel
wheel_built=$checks_last

install_wheel() {
  # --system-site-packages: Debian's python-can, which pip may not fetch.
  "$py" -m venv --system-site-packages "$scratch/venv"
  "$scratch/venv/bin/python" -m pip install -q --no-index --no-deps "$scratch"/oxel-*.whl
  "$scratch/venv/bin/python" -c '
import oxel, sys
assert oxel.__file__.startswith(sys.prefix), oxel.__file__
assert oxel.__version__ == sys.argv[1], oxel.__version__
' "$version"
  py="$scratch/venv/bin/python" run_example read_vin -u OXEL_LIBRARY -u OXEL_SIMECU_LIBRARY \
    -u LD_LIBRARY_PATH -u PYTHONPATH
}
# The package alone, from a copy of its folder (setuptools writes its build
# folders beside the sources), with the libraries named by the environment.
install_source_copy() {
  cp -r python "$scratch/src"
  rm -rf "$scratch/src/build" "$scratch/src"/*.egg-info "$scratch/src/oxel"/*.so*
  "$py" -m venv --system-site-packages "$scratch/venv-src"
  "$scratch/venv-src/bin/python" -m pip install -q --no-build-isolation --no-index --no-deps \
    "$scratch/src"
  "$scratch/venv-src/bin/python" -c 'import oxel, sys; assert oxel.__file__.startswith(sys.prefix), oxel.__file__'
  py="$scratch/venv-src/bin/python" run_example read_vin "${build_env[@]}"
}
check "pip install of the package alone, the libraries from the environment" install_source_copy

if [ "$wheel_built" = passed ]; then
  check "wheel: installed with pip, an example with no environment variable" install_wheel
  wheel_installed=$checks_last
else
  skip "wheel: installed with pip, an example with no environment variable" "the wheel was not built"
  wheel_installed=skipped
fi

echo "=== python: mypy"
mypy_package() { # the package's own annotations, overloads included, hold
  "$py" -m mypy --cache-dir "$scratch/mypy" python/oxel
}
mypy_strict_example() {
  # A typed script over the installed package checks clean under --strict,
  # which needs the wheel's py.typed.
  "$scratch/venv/bin/python" -c 'import oxel, os; assert os.path.exists(os.path.join(os.path.dirname(oxel.__file__), "py.typed"))'
  "$py" -m mypy --strict --cache-dir "$scratch/mypy" --python-executable "$scratch/venv/bin/python" \
    python/examples/common.py python/examples/typed_session.py
}
mypy_strict_misuses() {
  # Results typed Any would pass the example too: each misuse, on a line with
  # the comment "refused", must be an error, and nothing else.
  local misuse=python/tests/typing_misuse.py refused reported
  "$py" -m mypy --strict --cache-dir "$scratch/mypy" --python-executable "$scratch/venv/bin/python" \
    "$misuse" >"$scratch/misuse" 2>&1 || true
  refused=$(grep -n '# refused' "$misuse" | cut -d: -f1 | tr '\n' ' ')
  reported=$(grep -o "^$misuse:[0-9]*: error" "$scratch/misuse" | cut -d: -f2 | sort -un | tr '\n' ' ')
  if [ "$refused" != "$reported" ]; then
    cat "$scratch/misuse"
    echo "$misuse: errors on lines $reported, the misuses are on lines $refused"
    return 1
  fi
  echo "mypy --strict refuses the $(wc -w <<<"$refused") misuses in $misuse"
}
check "mypy: the package's annotations" mypy_package
if [ "$wheel_installed" = passed ]; then
  check "mypy --strict: a typed script over the installed package is clean" mypy_strict_example
  check "mypy --strict: each misuse of the typing fixture is an error" mypy_strict_misuses
else
  for name in "a typed script over the installed package is clean" "each misuse of the typing fixture is an error"; do
    skip "mypy --strict: $name" "the wheel was not installed"
  done
fi

echo "=== packages: cpack"
make_packages() {
  (cd "$build" && cpack -G DEB -B "$scratch/debs" >"$scratch/cpack.log" 2>&1) || {
    cat "$scratch/cpack.log"
    return 1
  }
  local p deb
  for p in "${packages[@]}"; do
    deb=$(ls "$scratch/debs/${p}_${version}_"*.deb) || { echo "no package $p $version"; return 1; }
    echo "$p $(dpkg-deb -f "$deb" Version): Depends: $(dpkg-deb -f "$deb" Depends)"
  done
}
check "packages: cpack makes ${#packages[@]} packages of release $version" make_packages
packages_made=$checks_last

check_depends() { # <package> <required dependency>...
  local depends
  depends=$(dpkg-deb -f "$scratch/debs/$1"_*.deb Depends)
  shift
  for want in "$@"; do
    grep -qF "$want" <<<"$depends" || { echo "FAILED: no dependency on $want: $depends"; return 1; }
  done
}
package_metadata() {
  local exact="(= $version)" deb
  check_depends liboxel20231025 "libc6" "libstdc++6"
  check_depends liboxel-dev "liboxel20231025 $exact"
  check_depends libsimecu-c1 "libc6" "libstdc++6"
  check_depends libsimecu-c-dev "libsimecu-c1 $exact" "liboxel-dev $exact"
  check_depends oxeltool "liboxel20231025 $exact" "libc6"
  check_depends python3-oxel "python3 (>= 3.9)" "python3-can (>= 4.1)" "liboxel20231025 $exact" \
    "libsimecu-c1 $exact"
  for deb in "$scratch"/debs/*.deb; do
    if grep -q ';' <<<"$(dpkg-deb -f "$deb" Description)"; then
      echo "FAILED: $deb: a ';' in the description (a CMake list)"
      return 1
    fi
    # The licence: the copyright file the source tree holds, with the MIT
    # licence's own text.
    dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards './usr/share/doc/*/copyright' >"$scratch/copyright"
    cmp -s "$scratch/copyright" cmake/debian/copyright || {
      echo "FAILED: $deb: its copyright is not cmake/debian/copyright"
      return 1
    }
    echo "$(basename "$deb"):"
    dpkg-deb -c "$deb" | awk '$6 !~ /\/$/ { print "  " substr($6, 2) ($7 ? " " $7 " " $8 : "") }'
  done
  grep -q '^License: Expat$' "$scratch/copyright"
  grep -qF 'Permission is hereby granted, free of charge' "$scratch/copyright"
}
run_lintian() {
  # Errors fail the run; warnings and notes are shown.
  local rc=0
  lintian --fail-on error --tag-display-limit 0 "$scratch"/debs/*.deb >"$scratch/lintian" 2>&1 || rc=$?
  grep -v '^running with root' "$scratch/lintian" || true
  [ "$rc" -eq 0 ] || { echo "lintian reports errors"; return 1; }
  echo "lintian: no errors"
}

libdir="usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
proot="$scratch/root"
unpack() {
  local deb f
  for deb in "$scratch"/debs/*.deb; do
    dpkg-deb -x "$deb" "$proot"
  done
  for f in "$libdir/liboxel.so.20231025" "$libdir/liboxel.so" usr/include/oxel.h \
    "$libdir/cmake/oxel/oxelConfig.cmake" "$libdir/pkgconfig/oxel.pc" \
    "$libdir/libsimecu_c.so.1" "$libdir/libsimecu_c.so" usr/include/simecu_capi.h \
    "$libdir/cmake/oxel/oxelSimecuTargets.cmake" "$libdir/pkgconfig/oxel-simecu.pc" \
    usr/bin/oxeltool usr/share/man/man1/oxeltool.1.gz \
    usr/share/doc/python3-oxel/examples/read_vin.py usr/lib/python3/dist-packages/oxel/__init__.py \
    usr/lib/python3/dist-packages/oxel/py.typed; do
    [ -e "$proot/$f" ] || { echo "the packages do not install /$f"; return 1; }
  done
  for p in "${packages[@]}"; do
    [ -e "$proot/usr/share/doc/$p/copyright" ] || { echo "$p has no copyright"; return 1; }
  done
}
c_consumers() {
  echo "--- CMake: find_package(oxel 1.0 COMPONENTS simecu)"
  cmake -S tests/foundation/consumer -B "$scratch/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_PREFIX_PATH="$proot/usr" -DOXEL_EXPECTED_VERSION="$version" >/dev/null
  cmake --build "$scratch/consumer" >/dev/null
  LD_LIBRARY_PATH="$proot/$libdir" "$scratch/consumer/app"
  LD_LIBRARY_PATH="$proot/$libdir" "$scratch/consumer/ecu_app"
  echo "--- pkg-config: oxel, oxel-simecu"
  # The .pc files find the prefix from their own place.
  local flags
  flags=$(PKG_CONFIG_PATH="$proot/$libdir/pkgconfig" pkg-config --cflags --libs oxel oxel-simecu)
  # shellcheck disable=SC2086 # the flags are a word list
  gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$scratch/ecu-pc" tests/foundation/consumer/ecu_host.c $flags
  LD_LIBRARY_PATH="$proot/$libdir" "$scratch/ecu-pc"
  echo "--- oxeltool --version"
  LD_LIBRARY_PATH="$proot/$libdir" "$proot/usr/bin/oxeltool" --version
}
python_unpacked() {
  # Nothing from the source tree or the build: the package from the root,
  # both libraries through the system loader.
  (cd "$scratch" && env -u OXEL_LIBRARY -u OXEL_SIMECU_LIBRARY PYTHONPATH="$proot/usr/lib/python3/dist-packages" \
    LD_LIBRARY_PATH="$proot/$libdir" "$py" -c '
import sys, oxel, oxel.sim
assert oxel.__file__.startswith(sys.argv[1]), oxel.__file__
' "$proot")
  run_example functional_request -u OXEL_LIBRARY -u OXEL_SIMECU_LIBRARY \
    PYTHONPATH="$proot/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$proot/$libdir"
}

if [ "$packages_made" = passed ]; then
  check "packages: dependencies, copyright (the MIT licence) and file lists" package_metadata
  check "packages: lintian finds no errors" run_lintian
  echo "=== packages: unpacked into a scratch root"
  check "packages: unpacked, every file a user needs is there" unpack
  check "packages unpacked: C hosts (CMake, pkg-config), one against the simulated ECU" c_consumers
  check "packages unpacked: a Python example with nothing but the root" python_unpacked
else
  for name in "dependencies, copyright and file lists" "lintian" "unpacked" "C hosts" "Python"; do
    skip "packages: $name" "cpack made no packages"
  done
fi

echo "=== packages: install, use and purge"
install_name="packages: installed with dpkg, used, purged, nothing left behind"
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | grep -c ' installed$' || true)
if [ "$packages_made" != passed ]; then
  skip "$install_name" "cpack made no packages"
elif [ -n "${OXEL_SKIP_INSTALL:-}" ]; then
  skip "$install_name" "OXEL_SKIP_INSTALL is set"
elif [ "$(id -u)" -ne 0 ]; then
  skip "$install_name" "installing the packages needs root"
elif [ "$installed" -ne 0 ]; then
  skip "$install_name" "a liboxel package is installed already; it is left as it is"
else
  lock=${OXEL_APT_LOCK:-$([ -d /work ] && echo /work/apt.lock || echo /tmp/oxel-apt.lock)}
  check "$install_name" scripts/test-install.sh "$scratch/debs" "$lock"
fi

checks_rc=0
checks_end || checks_rc=1
if [ "$pytest_rc" -ne 0 ] || [ "$checks_rc" -ne 0 ]; then
  echo "=== python and packages: FAILED (pytest status $pytest_rc, $checks_failed script checks)"
  exit 1
fi
echo "=== python and packages: passed"
