#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The run's verdict: script-level checks recorded by scripts/checks.sh (a
# check's function stops at its first failing command, a skip keeps its
# reason) and scripts/summary.py over them and the fixture's ctest and pytest
# files: every suite counted, each skip with its reason (a GoogleTest skip's
# from its output), each failure named, the last line the whole run's, and
# a failing status.
#   verdict_test.sh <project root>
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root"/tests/summary/fixture/*.xml "$work/"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# In a script of its own: bash ignores errexit in everything run inside an
# if, && or ||, so the checks must not run in one.
cat >"$work/record.sh" <<'SCRIPT'
set -euo pipefail
source "$1/scripts/checks.sh"
stops_at_first_failure() {
  echo "before"
  false
  echo "after the failure"
}
checks_begin script-checks
check "stops at its first failure" stops_at_first_failure
[ "$checks_last" = failed ] || exit 11
check "passes" echo "fine"
[ "$checks_last" = passed ] || exit 12
skip "needs root" "installing the packages needs root"
checks_rc=0
checks_end || checks_rc=$?
[ "$checks_rc" -eq 1 ] || exit 13
SCRIPT
set +e
(cd "$work" && OXEL_RESULTS_DIR="$work" bash "$work/record.sh" "$root") >"$work/checks.out" 2>&1
rc=$?
set -e
[ "$rc" -eq 0 ] || fail "checks.sh: status $rc: $(cat "$work/checks.out")"
grep -q "after the failure" "$work/checks.out" && fail "the check went on after its failing command"
grep -q '<failure message="status 1"/>' "$work/script-checks.xml" || fail "no failure recorded"

rc=0
"$root/scripts/summary.py" "$work" >"$work/verdict" || rc=$?
cat "$work/verdict"
[ "$rc" -eq 1 ] || fail "summary.py: status $rc with failures"
for line in \
  "ctest-release:           1 passed, 1 failed, 1 skipped" \
  "pytest:                  1 passed, 0 failed, 1 skipped" \
  "script-checks:           1 passed, 1 failed, 1 skipped" \
  "  ctest-release: Live.OnVcan0: no AF_CAN on this kernel" \
  "  pytest: tests.test_udsoncan.test_client: needs ../shared/peers/python-udsoncan beside the project's root" \
  "  script-checks: needs root: installing the packages needs root" \
  "  ctest-release: Exchange.Answers" \
  "  script-checks: stops at its first failure"; do
  grep -qxF -- "$line" "$work/verdict" || fail "no line '$line'"
done
[ "$(tail -n 1 "$work/verdict")" = "3 passed, 2 failed, 3 skipped" ] || fail "last line"

# Without failures the status is 0; without results it is not.
rm "$work/ctest-release.xml" "$work/script-checks.xml"
"$root/scripts/summary.py" "$work" >/dev/null || fail "summary.py failed a run without failures"
rm "$work"/*.xml
if "$root/scripts/summary.py" "$work" >/dev/null; then fail "summary.py passed a run without results"; fi
echo "the verdict counts every suite"
