#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree into a scratch prefix and builds two host programs
# against it twice: as a CMake project (find_package(oxel COMPONENTS simecu),
# oxel::oxel and oxel::simecu) and by hand with the flags pkg-config gives
# (oxel, oxel-simecu). app must see a timeout; ecu_app is a host test against
# the installed simulated ECU and must pass. Nothing of the source tree but
# the consumer's own sources is used.
#
# Usage: install_consumer.sh <cmake> <build dir> <generator> <C compiler>
#                            <consumer source dir> <scratch dir>
#                            [compile flags] [link flags] [library dir] [version]
# The flags are for sanitized builds: the host must carry the runtimes. The
# library dir is the install's, relative to the prefix (lib/<multiarch>); the
# version the release the CMake package must say.
set -euo pipefail

cmake_command=$1
build_dir=$2
generator=$3
c_compiler=$4
consumer_dir=$5
scratch=$6
cflags=${7:-}
ldflags=${8:-}
libdir=${9:-lib}
version=${10:-}

prefix="$scratch/prefix"
rm -rf "$scratch"
mkdir -p "$scratch"

echo "--- install into $prefix"
"$cmake_command" --install "$build_dir" --prefix "$prefix"

for f in include/oxel.h "$libdir/liboxel.so.20231025" "$libdir/cmake/oxel/oxelConfig.cmake" \
  "$libdir/pkgconfig/oxel.pc" include/simecu_capi.h "$libdir/libsimecu_c.so.1" \
  "$libdir/cmake/oxel/oxelSimecuTargets.cmake" "$libdir/pkgconfig/oxel-simecu.pc" bin/oxeltool; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $prefix/$f"; exit 1; }
done
for link in liboxel.so libsimecu_c.so; do
  [ -L "$prefix/$libdir/$link" ] || { echo "missing link: $prefix/$libdir/$link"; exit 1; }
done
for lib in liboxel.so.20231025 libsimecu_c.so.1; do
  soname=$(readelf -d "$prefix/$libdir/$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "$lib" ] || { echo "$lib: soname '$soname'"; exit 1; }
done

echo "--- CMake consumer"
"$cmake_command" -S "$consumer_dir" -B "$scratch/cmake-build" -G "$generator" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$c_compiler" \
  -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_PREFIX_PATH="$prefix" \
  ${version:+-DOXEL_EXPECTED_VERSION="$version"}
"$cmake_command" --build "$scratch/cmake-build"
"$scratch/cmake-build/app"
"$scratch/cmake-build/ecu_app"

echo "--- pkg-config consumer"
if ! command -v pkg-config >/dev/null 2>&1; then
  echo "pkg-config is not installed (scripts/install-deps.sh installs it)"
  exit 1
fi
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
# The .pc file names the prefix chosen at configure time; an install with
# --prefix elsewhere needs it redefined.
pc_flags=$(pkg-config --define-variable=prefix="$prefix" --cflags --libs oxel)
pc_ecu_flags=$(pkg-config --define-variable=prefix="$prefix" --cflags --libs oxel oxel-simecu)
echo "pkg-config: $pc_flags; with the simulated ECU: $pc_ecu_flags"
# shellcheck disable=SC2086 # the flags are a word list
"$c_compiler" -std=c99 -Wall -Wextra -Wpedantic -Werror $cflags $ldflags \
  -o "$scratch/app-pkgconfig" "$consumer_dir/main.c" $pc_flags
# shellcheck disable=SC2086
"$c_compiler" -std=c99 -Wall -Wextra -Wpedantic -Werror $cflags $ldflags \
  -o "$scratch/ecu_app-pkgconfig" "$consumer_dir/ecu_host.c" $pc_ecu_flags
LD_LIBRARY_PATH="$prefix/$libdir" "$scratch/app-pkgconfig"
LD_LIBRARY_PATH="$prefix/$libdir" "$scratch/ecu_app-pkgconfig"

rm -rf "$scratch"
echo "--- every consumer passed"
