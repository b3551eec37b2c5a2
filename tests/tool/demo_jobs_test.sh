#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/demo.sh installs only the demo's set of packages, builds the demo
# preset with JOBS parallel jobs, with half the processors without it, and
# refuses a JOBS that is no count. Run on a copy of the script beside a stub
# install-deps.sh that logs its arguments, with a stub cmake first on PATH
# that logs its arguments and stops the script at the build step.
set -euo pipefail
demo=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/scripts" "$tmp/bin"
cp "$demo" "$tmp/scripts/demo.sh"
printf '#!/bin/sh\necho "install-deps $*" >>"$STUB_LOG"\n' >"$tmp/scripts/install-deps.sh"
cat >"$tmp/bin/cmake" <<'STUB'
#!/bin/sh
echo "$*" >>"$STUB_LOG"
case "$*" in *--build*) exit 3 ;; esac
STUB
chmod +x "$tmp/scripts/"*.sh "$tmp/bin/cmake"
export PATH="$tmp/bin:$PATH" STUB_LOG="$tmp/log"

fail() {
  echo "FAIL: $*" >&2
  cat "$STUB_LOG" >&2 2>/dev/null || true
  exit 1
}

build_line() { grep -- '--build' "$STUB_LOG" || true; }

half=$((($(nproc) + 1) / 2))

rc=0
JOBS=2 "$tmp/scripts/demo.sh" >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 3 ] || fail "JOBS=2: status $rc, expected the stub's 3"
[ "$(build_line)" = "--build --preset demo -j 2 --target oxeltool" ] || fail "JOBS=2"
grep -qx "install-deps demo" "$STUB_LOG" || fail "install-deps.sh not asked for the demo set only"
grep -qx -- "--preset demo" "$STUB_LOG" || fail "not configured with the demo preset"

rm -f "$STUB_LOG"
rc=0
env -u JOBS "$tmp/scripts/demo.sh" >/dev/null 2>&1 || rc=$?
[ "$(build_line)" = "--build --preset demo -j $half --target oxeltool" ] || fail "no JOBS"

for bad in 0 x 2x ""; do
  rm -f "$STUB_LOG"
  rc=0
  err=$(JOBS="$bad" "$tmp/scripts/demo.sh" 2>&1 >/dev/null) || rc=$?
  if [ -z "$bad" ]; then
    # An empty JOBS is the same as none.
    [ "$(build_line)" = "--build --preset demo -j $half --target oxeltool" ] ||
      fail "empty JOBS"
    continue
  fi
  [ "$rc" -eq 64 ] || fail "JOBS='$bad': status $rc"
  [ ! -e "$STUB_LOG" ] || fail "JOBS='$bad' still ran cmake or the installer"
  case "$err" in *"JOBS must be a positive number"*) ;; *) fail "JOBS='$bad': '$err'" ;; esac
done
echo "demo.sh honours JOBS"
