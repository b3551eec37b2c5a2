#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree into a scratch prefix and builds a host program
# against it twice: as a CMake project (find_package + oxel::oxel) and by hand
# with the flags pkg-config gives. Both programs must run and see a timeout.
#
# Usage: install_consumer.sh <cmake> <build dir> <generator> <C compiler>
#                            <consumer source dir> <scratch dir>
#                            [compile flags] [link flags] [library dir]
# The flags are for sanitized builds: the host must carry the runtimes. The
# library dir is the install's, relative to the prefix (lib/<multiarch>).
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

prefix="$scratch/prefix"
rm -rf "$scratch"
mkdir -p "$scratch"

echo "--- install into $prefix"
"$cmake_command" --install "$build_dir" --prefix "$prefix"

for f in "$prefix/include/oxel.h" "$prefix/$libdir/liboxel.so.20231025" \
  "$prefix/$libdir/cmake/oxel/oxelConfig.cmake" "$prefix/$libdir/pkgconfig/oxel.pc"; do
  [ -e "$f" ] || { echo "missing after install: $f"; exit 1; }
done
[ -L "$prefix/$libdir/liboxel.so" ] || { echo "missing link: $prefix/$libdir/liboxel.so"; exit 1; }

echo "--- CMake consumer"
"$cmake_command" -S "$consumer_dir" -B "$scratch/cmake-build" -G "$generator" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$c_compiler" \
  -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_PREFIX_PATH="$prefix"
"$cmake_command" --build "$scratch/cmake-build"
"$scratch/cmake-build/app"

echo "--- pkg-config consumer"
if ! command -v pkg-config >/dev/null 2>&1; then
  echo "pkg-config is not installed (scripts/install-deps.sh installs it)"
  exit 1
fi
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
# The .pc file names the prefix chosen at configure time; an install with
# --prefix elsewhere needs it redefined.
pc_flags=$(pkg-config --define-variable=prefix="$prefix" --cflags --libs oxel)
echo "pkg-config: $pc_flags"
# shellcheck disable=SC2086 # the flags are a word list
"$c_compiler" -std=c99 -Wall -Wextra -Wpedantic -Werror $cflags $ldflags \
  -o "$scratch/app-pkgconfig" "$consumer_dir/main.c" $pc_flags
LD_LIBRARY_PATH="$prefix/$libdir" "$scratch/app-pkgconfig"

rm -rf "$scratch"
echo "--- both consumers passed"
