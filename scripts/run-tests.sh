#!/usr/bin/env bash
# Runs one test preset: ctest --preset PRESET [ctest options...], then names
# every skipped test with its reason, and runs once more, alone, each skipped
# test labelled platform_check (a check that stands for a whole platform, such as
# the real swap chain, and skips only where the machine was too busy to measure):
# by then the other tests no longer load the machine. Ends with one line that
# counts the preset's tests after that retry ("PRESET: N passed, N failed, N
# skipped"); exits non-zero if a test failed in either run. Afterwards no Wine
# process of the build tree may be left (scripts/wine-run.sh ends each prefix's
# server when the ctest that used it ends).
# Usage: scripts/run-tests.sh PRESET [ctest options...]
set -uo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ]; then
  echo "usage: $0 PRESET [ctest options...]" >&2
  exit 2
fi
preset=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# run_ctest JUNIT [options...]
run_ctest() {
  local junit=$1
  shift
  ctest --preset "$preset" --output-junit "$junit" "$@"
}

# The JUnit file's escapes undone, for the awk programs below.
unescape_awk='
    function unescape(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
      gsub(/&apos;/, "'\''", s); gsub(/&amp;/, "\\&", s); return s
    }'

# junit_tests FILE: one line per test, "status<TAB>name", status run, skipped or
# failed as the JUnit file has them.
junit_tests() {
  awk "$unescape_awk"'
    /<testcase name="/ {
      name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
      status = $0; sub(/.*status="/, "", status); sub(/".*/, "", status)
      result = status == "run" ? "passed" : status == "fail" ? "failed" : "skipped"
      if (status == "notrun" || status == "disabled") result = "skipped"
    }
    /<failure/ { result = "failed" }
    /<skipped/ { result = "skipped" }
    /<\/testcase>/ { print result "\t" unescape(name) }
  ' "$1"
}

# skip_reason FILE NAME: the lines of a skipped test's output that say why.
skip_reason() {
  awk -v want="$2" "$unescape_awk"'
    /<testcase name="/ {
      name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
      this = unescape(name) == want; n = 0; out = 0; message = ""
    }
    this && /<skipped message="/ {
      message = $0; sub(/.*<skipped message="/, "", message); sub(/".*/, "", message)
    }
    this && /<system-out>/ { out = 1; sub(/.*<system-out>/, "") }
    this && out {
      done = sub(/<\/system-out>.*/, "")
      line[++n] = unescape($0)
      if (done) out = 0
    }
    this && /<\/testcase>/ {
      shown = 0
      # The checks print "SKIP: ..."; GoogleTest prints "file:line: Skipped" and
      # the message on the lines after it, up to "[  SKIPPED ]".
      for (i = 1; i <= n; i++) {
        if (line[i] ~ /^SKIP: /) { print "    " line[i]; shown++ }
        if (line[i] ~ /: Skipped$/) {
          for (j = i + 1; j <= n && line[j] !~ /^\[  SKIPPED \]/; j++) { print "    " line[j]; shown++ }
        }
      }
      if (!shown) {
        for (i = (n > 3 ? n - 2 : 1); i <= n; i++) if (line[i] != "") print "    " line[i]
      }
      if (message != "") print "    (" message ")"
      exit
    }
  ' "$1"
}

# Asked before the run: listing may run the GoogleTest programs for their cases,
# which afterwards would start Wine again.
build_dir=$(ctest --preset "$preset" -N "$@" 2>/dev/null | sed -n 's/^Test project //p' | head -n1)
# The preset's platform checks, by label.
mapfile -t platform_checks < <(ctest --preset "$preset" -N -L '^platform_check$' "$@" 2>/dev/null |
                                 sed -n 's/^ *Test *#[0-9]*: //p')

status=0
run_ctest "$scratch/run.xml" "$@" || status=$?
if [ ! -s "$scratch/run.xml" ]; then
  echo "run-tests.sh: ctest --preset $preset wrote no results (exit code $status)"
  exit $((status == 0 ? 1 : status))
fi
junit_tests "$scratch/run.xml" >"$scratch/results"

mapfile -t skipped < <(awk -F'\t' '$1 == "skipped" { print $2 }' "$scratch/results")

retry=()
if [ ${#skipped[@]} -gt 0 ]; then
  echo
  echo "run-tests.sh: skipped in the $preset run (${#skipped[@]}):"
  for name in "${skipped[@]}"; do
    echo "  $name"
    skip_reason "$scratch/run.xml" "$name"
    for check in "${platform_checks[@]}"; do
      [ "$check" = "$name" ] && retry+=("$name")
    done
  done
fi

if [ ${#retry[@]} -gt 0 ]; then
  pattern=$(printf '%s\n' "${retry[@]}" | sed 's/[][\.*^$(){}+?|]/\\&/g' | paste -sd'|')
  echo
  echo "run-tests.sh: once more, now that the other tests are done: ${retry[*]}"
  retry_status=0
  run_ctest "$scratch/retry.xml" "$@" -R "^($pattern)\$" || retry_status=$?
  [ "$retry_status" -eq 0 ] || status=$retry_status
  if [ -s "$scratch/retry.xml" ]; then
    junit_tests "$scratch/retry.xml" >"$scratch/retried"
    # The retry's result replaces the first run's.
    awk -F'\t' 'NR == FNR { again[$2] = $1; next } { print (($2 in again) ? again[$2] : $1) "\t" $2 }' \
      "$scratch/retried" "$scratch/results" >"$scratch/merged"
    mv "$scratch/merged" "$scratch/results"
    while IFS=$'\t' read -r result name; do
      echo "  $name: $result on the second try"
      [ "$result" = skipped ] && skip_reason "$scratch/retry.xml" "$name"
    done <"$scratch/retried"
  else
    echo "run-tests.sh: the retry wrote no results (exit code $retry_status)"
    [ "$status" -ne 0 ] || status=1
  fi
fi

# Wine's processes of the preset's build tree end with the ctest runs that used
# them: wait for the keepers of its prefixes (a second or two), then look for
# any left.
if [ -n "$build_dir" ]; then
  keepers="wine-run\\.sh --prefix $(printf '%s' "$build_dir" | sed 's/[][\\.*^$(){}+?|]/\\&/g')/[^ ]* --keep-while"
  for try in $(seq 60); do
    pgrep -f -- "$keepers" >/dev/null || break
    sleep 0.5
  done
  left=$(for pid in /proc/[0-9]*; do
           tr '\0' '\n' 2>/dev/null <"$pid/environ" | grep -q -F -x "WINEPREFIX=$build_dir" ||
             tr '\0' '\n' 2>/dev/null <"$pid/environ" | grep -q -F "WINEPREFIX=$build_dir/" ||
             continue
           echo "  ${pid#/proc/} $(tr '\0' ' ' 2>/dev/null <"$pid/cmdline")"
         done)
  if [ -n "$left" ]; then
    echo "run-tests.sh: Wine processes of $build_dir still run after the $preset run:"
    echo "$left"
    [ "$status" -ne 0 ] || status=1
  fi
fi

passed=$(grep -c '^passed' "$scratch/results")
failed=$(grep -c '^failed' "$scratch/results")
still_skipped=$(awk -F'\t' '$1 == "skipped" { print $2 }' "$scratch/results" | paste -sd' ')
[ "$failed" -eq 0 ] || [ "$status" -ne 0 ] || status=1
echo
[ -n "$still_skipped" ] && echo "run-tests.sh: $preset: still skipped: $still_skipped"
echo "$preset: $passed passed, $failed failed, $(grep -c '^skipped' "$scratch/results") skipped"
exit "$status"
