#!/usr/bin/env bash
# The Python package and the Debian packages, against a release build tree:
#  1. the pytest suites (python/tests) on python-can's virtual bus;
#  2. the examples, each against the simulated ECU on the virtual bus;
#  3. pip install of python/ into a scratch virtual environment (Debian's
#     setuptools as the build backend), and an example run with it; mypy over
#     the package, and mypy --strict over the typed example (clean) and a
#     fixture of misuses (an error each) against the package as pip installed
#     it (its py.typed included);
#  4. cpack's Debian packages, their dependencies, lintian's check (no
#     errors), and their files unpacked into a scratch root; the C consumer
#     (CMake and pkg-config) built against that root and a Python example run
#     with nothing but that root;
#  5. as root, when none of them is installed yet: the three packages
#     installed with dpkg, used from C and Python as installed, purged, and
#     the file system compared with what it was before (nothing left behind).
#     OXEL_SKIP_INSTALL=1 skips it; OXEL_APT_LOCK names the lock file taken
#     around dpkg (default /work/apt.lock where that folder is, else
#     /tmp/oxel-apt.lock).
# Usage: scripts/test-python.sh [build dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
build=$(cd "${1:-build/release}" && pwd)
py=/usr/bin/python3
examples=(read_vin scripted_session download_progress functional_request typed_session)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export PYTHONDONTWRITEBYTECODE=1

run_example() { # <label> <example> [env assignments...]: output shown on failure
  local label=$1 example=$2
  shift 2
  if ! env "$@" "$py" "$root_dir/python/examples/$example.py" >"$scratch/out" 2>&1; then
    cat "$scratch/out"
    echo "FAILED: $example ($label)"
    return 1
  fi
  echo "$example ($label): $(grep -v '^\[ERR\]' "$scratch/out" | tail -n 1)"
}

echo "=== python: pytest"
OXEL_LIBRARY=$build/libUDS/liboxel.so.20231025 \
  OXEL_SIMECU_LIBRARY=$build/simecu/libsimecu_c.so OXEL_TOOL=$build/tools/oxeltool \
  "$py" -m pytest -q -p no:cacheprovider python/tests

echo "=== python: examples from the source tree"
for e in "${examples[@]}"; do
  run_example "source tree" "$e" PYTHONPATH="$root_dir/python" \
    OXEL_LIBRARY="$build/libUDS/liboxel.so.20231025" \
    OXEL_SIMECU_LIBRARY="$build/simecu/libsimecu_c.so"
done

echo "=== python: pip install into a virtual environment"
cp -r python "$scratch/src"
rm -rf "$scratch/src/build" "$scratch/src"/*.egg-info
"$py" -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/python" -m pip install -q --no-build-isolation --no-index "$scratch/src"
"$scratch/venv/bin/python" -c 'import oxel, sys; assert oxel.__file__.startswith(sys.prefix), oxel.__file__'
py="$scratch/venv/bin/python" run_example "pip install" read_vin \
  OXEL_LIBRARY="$build/libUDS/liboxel.so.20231025" \
  OXEL_SIMECU_LIBRARY="$build/simecu/libsimecu_c.so"

echo "=== python: mypy"
# The package's own annotations (overloads included) hold; a typed script
# over the installed package checks clean under --strict, which needs the
# wheel's py.typed.
"$scratch/venv/bin/python" -c 'import oxel, os; assert os.path.exists(os.path.join(os.path.dirname(oxel.__file__), "py.typed"))'
"$py" -m mypy --cache-dir "$scratch/mypy" python/oxel
"$py" -m mypy --strict --cache-dir "$scratch/mypy" --python-executable "$scratch/venv/bin/python" \
  python/examples/common.py python/examples/typed_session.py
# Results typed Any would pass that too: each misuse, on a line with the
# comment "refused", must be an error, and nothing else.
misuse=python/tests/typing_misuse.py
"$py" -m mypy --strict --cache-dir "$scratch/mypy" --python-executable "$scratch/venv/bin/python" \
  "$misuse" >"$scratch/misuse" 2>&1 || true
refused=$(grep -n '# refused' "$misuse" | cut -d: -f1 | tr '\n' ' ')
reported=$(grep -o "^$misuse:[0-9]*: error" "$scratch/misuse" | cut -d: -f2 | sort -un | tr '\n' ' ')
if [ "$refused" != "$reported" ]; then
  cat "$scratch/misuse"
  echo "FAILED: $misuse: errors on lines $reported, the misuses are on lines $refused"
  exit 1
fi
echo "mypy --strict refuses the $(wc -w <<<"$refused") misuses in $misuse"
# With the two libraries copied into the package folder first, the wheel
# carries them and nothing needs an environment variable.
cp "$build/libUDS/liboxel.so.20231025" "$build/simecu/libsimecu_c.so" "$scratch/src/oxel/"
"$scratch/venv/bin/python" -m pip install -q --no-build-isolation --no-index --force-reinstall \
  --no-deps "$scratch/src"
py="$scratch/venv/bin/python" run_example "pip install, libraries in the wheel" read_vin \
  -u OXEL_LIBRARY -u OXEL_SIMECU_LIBRARY -u LD_LIBRARY_PATH

echo "=== packages: cpack"
(cd "$build" && cpack -G DEB -B "$scratch/debs" >/dev/null)
check_depends() { # <package> <required dependency>...
  local deb depends
  deb=$(ls "$scratch/debs/$1"_*.deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "$1: Depends: $depends"
  shift
  for want in "$@"; do
    grep -qF "$want" <<<"$depends" || { echo "FAILED: $deb does not depend on $want"; exit 1; }
  done
}
check_depends liboxel20231025 "libc6" "libstdc++6"
check_depends liboxel-dev "liboxel20231025 (= 20231025)"
check_depends python3-oxel "python3 (>= 3.9)" "python3-can (>= 4.1)" "liboxel20231025 (= 20231025)"
for deb in "$scratch"/debs/*.deb; do
  description=$(dpkg-deb -f "$deb" Description)
  if grep -q ';' <<<"$description"; then
    echo "FAILED: $deb: a ';' in the description (a CMake list): $description"
    exit 1
  fi
done

echo "=== packages: lintian"
# Errors fail the run; warnings and notes are shown.
lintian_rc=0
lintian --fail-on error --tag-display-limit 0 "$scratch"/debs/*.deb >"$scratch/lintian" 2>&1 || lintian_rc=$?
grep -v '^running with root' "$scratch/lintian" || true
[ "$lintian_rc" -eq 0 ] || { echo "FAILED: lintian reports errors"; exit 1; }
echo "lintian: no errors"

echo "=== packages: unpacked into a scratch root"
root="$scratch/root"
libdir="usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
for deb in "$scratch"/debs/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
for f in "$libdir/liboxel.so.20231025" "$libdir/liboxel.so" usr/include/oxel.h \
  "$libdir/cmake/oxel/oxelConfig.cmake" "$libdir/pkgconfig/oxel.pc" \
  usr/share/doc/python3-oxel/examples/read_vin.py usr/share/doc/liboxel20231025/copyright \
  usr/lib/python3/dist-packages/oxel/__init__.py usr/lib/python3/dist-packages/oxel/libsimecu_c.so; do
  [ -e "$root/$f" ] || { echo "FAILED: the packages do not install /$f"; exit 1; }
done

echo "--- C consumer, CMake"
cmake -S tests/foundation/consumer -B "$scratch/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
LD_LIBRARY_PATH="$root/$libdir" "$scratch/consumer/app"

echo "--- C consumer, pkg-config"
# The .pc file finds the prefix from its own place.
pc_flags=$(PKG_CONFIG_PATH="$root/$libdir/pkgconfig" pkg-config --cflags --libs oxel)
# shellcheck disable=SC2086 # the flags are a word list
gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$scratch/app-pc" \
  tests/foundation/consumer/main.c $pc_flags
LD_LIBRARY_PATH="$root/$libdir" "$scratch/app-pc"

echo "--- Python example on the installed package"
# Nothing from the source tree or the build: the package from the root, its
# libsimecu_c.so beside it, liboxel through the system loader.
(cd "$scratch" && env -u OXEL_LIBRARY -u OXEL_SIMECU_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" \
  LD_LIBRARY_PATH="$root/$libdir" "$py" -c '
import sys, oxel, oxel.sim
assert oxel.__file__.startswith(sys.argv[1]), oxel.__file__
' "$root")
run_example "installed packages" functional_request -u OXEL_LIBRARY -u OXEL_SIMECU_LIBRARY \
  PYTHONPATH="$root/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$root/$libdir"

echo "=== packages: install, use and purge"
packages=(liboxel20231025 liboxel-dev python3-oxel)
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | grep -c ' installed$' || true)
if [ -n "${OXEL_SKIP_INSTALL:-}" ]; then
  echo "SKIPPED: OXEL_SKIP_INSTALL is set"
elif [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing the packages needs root"
elif [ "$installed" -ne 0 ]; then
  echo "SKIPPED: a liboxel package is installed already; it is left as it is"
else
  lock=${OXEL_APT_LOCK:-$([ -d /work ] && echo /work/apt.lock || echo /tmp/oxel-apt.lock)}
  scripts/test-install.sh "$scratch/debs" "$lock"
fi

echo "=== python and packages: all passed"
