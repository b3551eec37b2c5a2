# SPDX-License-Identifier: MIT
# Script-level checks as the test cases of a JUnit file of their own, so that
# the run's verdict (scripts/summary.py) counts them beside ctest's and
# pytest's. Sourced by scripts/test.sh and scripts/test-python.sh:
#
#   source scripts/checks.sh
#   checks_begin SUITE           the file: $OXEL_RESULTS_DIR/SUITE.xml
#   check NAME COMMAND...        runs COMMAND with errexit (a function stops at
#                                its first failing command); its output is
#                                shown and kept; checks_last is then "passed"
#                                or "failed". Call it as a plain command, never
#                                in an if, && or || (bash would then ignore
#                                errexit inside COMMAND); it returns 0.
#   skip NAME REASON             a check that could not run, and why
#   checks_end                   writes the file; 1 when a check failed
#
# OXEL_RESULTS_DIR defaults to build/results (of the current folder).

checks_results_dir() {
  local dir=${OXEL_RESULTS_DIR:-build/results}
  mkdir -p "$dir" && (cd "$dir" && pwd)
}

checks_begin() {
  checks_suite=$1
  checks_file="$(checks_results_dir)/$1.xml"
  checks_work=$(mktemp -d)
  checks_cases=()
  checks_failed=0
}

# XML text: the five special characters escaped, control characters and
# invalid UTF-8 dropped.
checks_xml_text() {
  iconv -f utf-8 -t utf-8 -c | tr -d '\000-\010\013\014\016-\037' |
    sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g'
}

# check NAME COMMAND...
check() {
  local name=$1 n=${#checks_cases[@]} rc start end
  shift
  local out="$checks_work/$n.out"
  echo "--- $name"
  start=$(date +%s.%N)
  set +e
  (
    set -e
    "$@"
  ) 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  set -e
  end=$(date +%s.%N)
  local seconds
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  if [ "$rc" -eq 0 ]; then
    checks_last=passed
    checks_cases+=("passed|$name|$seconds|")
  else
    checks_last=failed
    echo "FAILED: $name (status $rc)"
    checks_cases+=("failed|$name|$seconds|status $rc")
    checks_failed=$((checks_failed + 1))
  fi
}

# skip NAME REASON
skip() {
  checks_last=skipped
  echo "--- $1: SKIPPED: $2"
  checks_cases+=("skipped|$1|0|$2")
}

checks_end() {
  local i entry status name seconds message failures=0 skipped=0
  for entry in "${checks_cases[@]}"; do
    case $entry in failed\|*) failures=$((failures + 1)) ;; skipped\|*) skipped=$((skipped + 1)) ;; esac
  done
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo "<testsuite name=\"$checks_suite\" tests=\"${#checks_cases[@]}\" failures=\"$failures\" skipped=\"$skipped\">"
    for i in "${!checks_cases[@]}"; do
      IFS='|' read -r status name seconds message <<<"${checks_cases[$i]}"
      name=$(printf '%s' "$name" | checks_xml_text)
      message=$(printf '%s' "$message" | checks_xml_text)
      echo "  <testcase classname=\"$checks_suite\" name=\"$name\" time=\"$seconds\">"
      case $status in
      failed) echo "    <failure message=\"$message\"/>" ;;
      skipped) echo "    <skipped message=\"$message\"/>" ;;
      esac
      if [ -s "$checks_work/$i.out" ]; then
        echo "    <system-out>"
        tail -n 200 "$checks_work/$i.out" | checks_xml_text
        echo "    </system-out>"
      fi
      echo "  </testcase>"
    done
    echo "</testsuite>"
  } >"$checks_file"
  rm -rf "$checks_work"
  [ "$checks_failed" -eq 0 ]
}
