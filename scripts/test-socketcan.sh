#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The SocketCAN suites (scripts/socketcan/guest.sh) on a real Linux CAN stack:
# vcan interfaces and the kernel's ISO-TP socket. Where this machine's kernel
# has them (as root) the suites run here; otherwise in a VM: Debian's own
# kernel under qemu-system-x86_64 with software emulation (no KVM needed),
# with a small initramfs that mounts this machine's root read-only over 9p
# and runs the suites in a chroot of it, so that everything installed here
# (the build, Python, python-can, can-utils) runs against that kernel. The
# kernel and the initramfs are cached in build/vm (scripts/socketcan/vm-image.sh).
#
# The suites write their JUnit files into ${OXEL_RESULTS_DIR:-build/results};
# socketcan-vm.xml says whether the VM booted, ran them and powered off in
# time. Exit status 0 when every suite passed.
#
# Usage: scripts/test-socketcan.sh [build dir] [-- COMMAND...]
#   build dir     the release build (default build/release)
#   -- COMMAND    runs COMMAND (in the worktree, as root) instead of the suites
#   OXEL_SOCKETCAN=auto|vm|native|skip   where to run (default auto)
#   OXEL_VM_TIMEOUT=S     the whole VM's limit (default 720 s; each suite has
#                         OXEL_SOCKETCAN_SUITE_TIMEOUT, default 300 s)
#   OXEL_VM_CPUS=N, OXEL_VM_MEMORY=MiB   the VM's size (default 4, 2048)
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
build=build/release
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  build=$1
  shift
fi
[ "${1:-}" = "--" ] && shift
command=("$@")
[ -d "$build" ] || { echo "test-socketcan: no build folder $build" >&2; exit 1; }
build=$(cd "$build" && pwd)
results=${OXEL_RESULTS_DIR:-build/results}
mkdir -p "$results"
results=$(cd "$results" && pwd)
mode=${OXEL_SOCKETCAN:-auto}

xml_escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g'; }
# The VM's own verdict: one test case, failed with the reason, skipped with it, or passed.
vm_junit() { # <seconds> <pass|fail|skip> [reason]
  local seconds=$1 verdict=$2 reason body="" failures=0 skipped=0
  reason=$(printf '%s' "${3:-}" | xml_escape)
  case $verdict in
  fail) failures=1 body="<failure message=\"$reason\"/>" ;;
  skip) skipped=1 body="<skipped message=\"$reason\"/>" ;;
  esac
  cat >"$results/socketcan-vm.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<testsuites><testsuite name="socketcan-vm" tests="1" failures="$failures" errors="0" skipped="$skipped" time="$seconds">
<properties><property name="boot_seconds" value="${up:-}"/><property name="run_seconds" value="$seconds"/></properties>
<testcase classname="socketcan" name="vm boots, runs the SocketCAN suites and powers off" time="$seconds">$body</testcase>
</testsuite></testsuites>
EOF
}

guest_command() { # the command line that runs the suites or COMMAND in $root_dir
  local v
  printf 'cd %q &&' "$root_dir"
  # The VM starts with an empty environment: the suites' settings go along.
  for v in OXEL_SOCKETCAN_SUITE_TIMEOUT OXEL_VCAN OXEL_VCANFD OXEL_VCAN_FAULT; do
    [ -z "${!v:-}" ] || printf ' %s=%q' "$v" "${!v}"
  done
  if [ ${#command[@]} -gt 0 ]; then
    printf ' %q' "${command[@]}"
  else
    printf ' OXEL_RESULTS_DIR=%q scripts/socketcan/guest.sh %q' "$1" "$build"
  fi
}

kernel_has_socketcan() { # vcan and the ISO-TP socket on this kernel, and the rights to use them
  [ "$(id -u)" -eq 0 ] || return 1
  modprobe -q vcan 2>/dev/null || true
  modprobe -q can-isotp 2>/dev/null || true
  ip link add dev oxelprobe0 type vcan 2>/dev/null || return 1
  ip link delete oxelprobe0
  /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_ISOTP).close()' 2>/dev/null
}

if [ "$mode" = auto ]; then
  if kernel_has_socketcan; then mode=native; else mode=vm; fi
fi

case $mode in
skip)
  echo "SKIPPED: the SocketCAN suites (OXEL_SOCKETCAN=skip)"
  vm_junit 0 skip "OXEL_SOCKETCAN=skip"
  exit 0
  ;;
native)
  echo "=== socketcan: on this machine's kernel ($(uname -r))"
  rm -f "$results/socketcan-vm.xml"
  bash -c "$(guest_command "$results")"
  exit
  ;;
vm) ;;
*)
  echo "test-socketcan: OXEL_SOCKETCAN is auto, vm, native or skip, not '$mode'" >&2
  exit 64
  ;;
esac

start=$SECONDS
up=""
fail() { # <reason>: the VM's failure, said and recorded (a COMMAND's run records nothing)
  echo "FAILED: socketcan VM: $1"
  [ ${#command[@]} -gt 0 ] || vm_junit $((SECONDS - start)) fail "$1"
  exit 1
}
command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 is missing (scripts/install-deps.sh installs it)"
echo "=== socketcan: Debian's kernel in a VM (software emulation)"
image=$(scripts/socketcan/vm-image.sh build/vm) || fail "no kernel or initramfs for the VM"
echo "socketcan VM: $(basename "$image"), prepared in $((SECONDS - start)) s"

job=$root_dir/build/vm/job
rm -rf "$job"
mkdir -p "$job/results"
{
  printf 'OXEL_VM_JOB_DIR=%q\n' "$job"
  printf 'OXEL_VM_COMMAND=%q\n' "$(guest_command "$job/results")"
} >"$job/job.env"

cpus=${OXEL_VM_CPUS:-4}
[ "$cpus" -le "$(nproc)" ] || cpus=$(nproc)
limit=${OXEL_VM_TIMEOUT:-720}
boot_start=$SECONDS
qemu_rc=0
# The console (the guest's output) streams here and into console.log; a
# VM that outlives its limit is killed.
timeout --kill-after=10 "$limit" qemu-system-x86_64 -accel tcg -m "${OXEL_VM_MEMORY:-2048}" \
  -smp "$cpus" -nodefaults -no-user-config -display none -no-reboot -serial stdio \
  -kernel "$image/vmlinuz" -initrd "$image/initramfs.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 mitigations=off" \
  -virtfs local,path=/,mount_tag=host,readonly=on,security_model=none,multidevs=remap \
  -virtfs "local,path=$job,mount_tag=job,security_model=none" </dev/null 2>&1 |
  sed -u 's/\r$//' | tee "$job/console.log" || qemu_rc=$?
elapsed=$((SECONDS - boot_start))
up=$(sed -n 's/^vm init: up after \([0-9.]*\) s.*/\1/p' "$job/console.log" | head -n 1)

cp "$job"/results/*.xml "$results/" 2>/dev/null || true
if [ "$qemu_rc" -eq 124 ] || [ "$qemu_rc" -eq 137 ]; then
  fail "the VM did not finish within ${limit} s (killed; console in $job/console.log)"
fi
[ -n "$up" ] || fail "the VM did not boot (status $qemu_rc; console in $job/console.log)"
[ -f "$job/status" ] || fail "the VM ended without a status (console in $job/console.log)"
status=$(cat "$job/status")
echo "socketcan VM: booted in ${up} s, ran and powered off in ${elapsed} s; whole step $((SECONDS - start)) s"
[ ${#command[@]} -eq 0 ] || exit "$status"
[ "$status" -eq 0 ] || fail "the SocketCAN suites failed (status $status)"
vm_junit "$elapsed" pass
