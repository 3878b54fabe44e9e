#!/usr/bin/env bash
# Cases of scripts/wine-run.sh that a program alone cannot check: how Wine's
# loader is started, a start that fails before the program runs, a crash, and a
# run ended from outside.
# Usage: wine_run_test.sh CASE PROGRAM RUNNER...
#   RUNNER...  the command that runs a Windows program (scripts/wine-run.sh --prefix DIR)
#   loader_heap   PROGRAM is kadenzo_wine_probe.exe: in each of several starts, Wine's
#                 loader runs without address randomisation and its heap begins at the
#                 same address, below the shared user data page (0x7ffe0000)
#   before_start  PROGRAM is kadenzo_silent_exit.exe, whose start is made to fail on
#                 that page: the report names the exit code and Wine's line
#   crash         PROGRAM is kadenzo_wine_probe.exe: a division by zero ends the run
#                 within seconds, by this script's clock, and is named
#   ended_by_TERM, ended_by_KILL
#                 PROGRAM is kadenzo_wine_probe.exe, ended by that signal to the run's
#                 process group (as timeout and CTest end a run): what it printed stays
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 CASE PROGRAM RUNNER..." >&2
  exit 2
fi
case_name=$1
program=$2
shift 2
runner=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# wait_for_line FILE TEXT SECONDS: whether FILE shows TEXT within SECONDS.
wait_for_line() {
  local deadline=$(($(now_ms) + $3 * 1000))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    grep -q -F "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The process of a probe started with KADENZO_WINE_TEST_TOKEN=$1: Wine's loader,
# which runs the Windows program (its command line is the program's).
find_probe() {
  local token=$1 pid
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in */wine64 | */wine64-preloader | */wine) ;; *) continue ;; esac
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -q -x "KADENZO_WINE_TEST_TOKEN=$token" ||
      continue
    tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q -i 'kadenzo_wine_probe' || continue
    echo "$pid"
    return 0
  done
  return 1
}

shared_user_data=$((0x7ffe0000))
case "$case_name" in
  loader_heap)
    # Randomised, the heap begins anywhere in the 1 GiB above the loader: two
    # starts would not share an address, and about 1 in 7,700 covers the page.
    starts=8
    first_heap=""
    for i in $(seq "$starts"); do
      token="heap-$$-$i"
      log="$scratch/run-$i.log"
      KADENZO_WINE_TEST_TOKEN=$token setsid "${runner[@]}" "$program" hang >"$log" 2>&1 &
      run=$!
      # Once Wine has set up the process, its command line is the program's own.
      pid=""
      deadline=$(($(now_ms) + 120000))
      while [ "$(now_ms)" -lt "$deadline" ]; do
        if pid=$(find_probe "$token") &&
           ! tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | head -n1 | grep -q 'wine64'; then
          break
        fi
        pid=""
        sleep 0.1
      done
      if [ -z "$pid" ]; then
        fail "start $i: no process of the probe within 120 s"
        cat "$log"
      else
        personality=$((0x$(cat "/proc/$pid/personality")))
        heap=$(grep -m1 ' \[heap\]$' "/proc/$pid/maps" | cut -d' ' -f1 || true)
        echo "start $i: pid $pid, personality 0x$(printf '%08x' "$personality"), heap ${heap:-none}"
        # ADDR_NO_RANDOMIZE, from <linux/personality.h>.
        [ $((personality & 0x0040000)) -ne 0 ] ||
          fail "start $i: Wine's loader runs with address randomisation on"
        if [ -z "$heap" ]; then
          fail "start $i: the loader has no heap in /proc/$pid/maps"
        else
          heap_start=$((0x${heap%-*}))
          heap_end=$((0x${heap#*-}))
          if [ "$heap_start" -le "$shared_user_data" ] && [ "$shared_user_data" -lt "$heap_end" ]; then
            fail "start $i: the heap $heap covers 0x7ffe0000"
          fi
          [ -z "$first_heap" ] && first_heap=$heap_start
          [ "$heap_start" -eq "$first_heap" ] ||
            fail "start $i: the heap begins at $(printf '0x%x' "$heap_start"), the first start's at $(printf '0x%x' "$first_heap")"
        fi
      fi
      kill -TERM -- "-$run" 2>/dev/null || true
      wait "$run" 2>/dev/null || true
    done
    ;;
  before_start)
    # The prefix made and set up beforehand, so that only the program's start meets
    # the fault: glibc's malloc asked to grow the loader's first heap by 64 MiB, which
    # from its start 48 MiB below the page covers it.
    "${runner[@]}" --boot 300 >/dev/null 2>&1 || true
    status=0
    GLIBC_TUNABLES=glibc.malloc.top_pad=67108864 "${runner[@]}" "$program" >"$scratch/log" 2>&1 ||
      status=$?
    cat "$scratch/log"
    [ "$status" -ne 0 ] || fail "the run exited 0"
    name=$(basename "$program")
    grep -q -F "$name ended with exit code $status (0x$(printf '%02X' "$status")) and printed nothing" \
      "$scratch/log" || fail "no report of exit code $status"
    grep -q -E '^err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data' \
      "$scratch/log" || fail "Wine's line is not in the report"
    ;;
  crash)
    limit_s=30
    started=$(now_ms)
    status=0
    timeout -s KILL 120 "${runner[@]}" "$program" divide >"$scratch/log" 2>&1 || status=$?
    elapsed=$(($(now_ms) - started))
    cat "$scratch/log"
    echo "the run took $elapsed ms and exited $status"
    [ "$elapsed" -lt $((limit_s * 1000)) ] || fail "the crashed run took $elapsed ms (limit $limit_s s)"
    # STATUS_INTEGER_DIVIDE_BY_ZERO, 0xC0000094, of which Wine passes on the low byte.
    [ "$status" -eq 148 ] || fail "exit code $status, not 148 (0xC0000094's low byte)"
    grep -q -E '^wine: Unhandled division by zero' "$scratch/log" || fail "Wine's line on the crash is missing"
    grep -q -E "kadenzo_wine_probe\\.exe crashed \\(wine: Unhandled division by zero.*exit code 148 \\(0x94\\)" \
      "$scratch/log" || fail "wine-run.sh's report of the crash is missing"
    grep -q -F "wine_probe: dividing by zero" "$scratch/log" || fail "the program's own line is missing"
    ;;
  ended_by_TERM | ended_by_KILL)
    signal=${case_name#ended_by_}
    setsid "${runner[@]}" "$program" hang >"$scratch/log" 2>&1 &
    run=$!
    if wait_for_line "$scratch/log" "wine_probe: waiting to be ended" 120; then
      kill "-$signal" -- "-$run"
    else
      fail "the probe did not print within 120 s"
      kill -KILL -- "-$run" 2>/dev/null || true
    fi
    status=0
    wait "$run" || status=$?
    # What is left of the group (the followers of the output) ends with the run.
    sleep 0.5
    cat "$scratch/log"
    grep -q -F "wine_probe: waiting to be ended" "$scratch/log" ||
      fail "the program's line printed before SIG$signal is gone"
    [ "$status" -ne 0 ] || fail "the run exited 0"
    if [ "$signal" = TERM ]; then
      grep -q -F "kadenzo_wine_probe.exe was ended by SIGTERM" "$scratch/log" ||
        fail "no report that the program was ended by SIGTERM"
    fi
    ;;
  *)
    echo "$0: unknown case $case_name" >&2
    exit 2
    ;;
esac
if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "PASS: $case_name"
