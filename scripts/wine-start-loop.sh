#!/usr/bin/env bash
# A measurement, not a test: starts a Windows program through scripts/wine-run.sh
# many times, several at once, and counts the starts that failed, by the line
# Wine printed: its loader's heap on the shared user data page ("failed to map
# the shared user data"), a server that went away as the program connected
# ("wine client error"), or anything else that did not end as the program does.
# Usage: scripts/wine-start-loop.sh --prefix DIR [--starts N] [--jobs N] [--seconds S]
#                                   program.exe [args...]
# It stops after N starts (default 5000) or S seconds (default 3600), whichever
# comes first, and prints the counts, with the failed runs' output kept in a
# folder it names.
set -euo pipefail
cd "$(dirname "$0")/.."

starts=5000 jobs=4 seconds=3600 prefix=""
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=$2; shift 2 ;;
    --starts) starts=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ -z "$prefix" ] || [ $# -lt 1 ]; then
  echo "usage: $0 --prefix DIR [--starts N] [--jobs N] [--seconds S] program.exe [args...]" >&2
  exit 2
fi
out=$(mktemp -d /tmp/wine-start-loop.XXXXXX)
scripts/wine-run.sh --prefix "$prefix" --boot 300
# The exit code of a good start, to tell a failed one by.
expected=0
scripts/wine-run.sh --prefix "$prefix" "$@" >"$out/reference.log" 2>&1 || expected=$?
echo "wine-start-loop.sh: a good run exits $expected; failed runs go to $out"

deadline=$((SECONDS + seconds))
worker() {
  local id=$1 n=0 status
  shift
  while [ "$n" -lt $((starts / jobs)) ] && [ "$SECONDS" -lt "$deadline" ]; do
    n=$((n + 1))
    status=0
    scripts/wine-run.sh --prefix "$prefix" "$@" >"$out/run-$id.log" 2>&1 || status=$?
    if [ "$status" -ne "$expected" ]; then
      mv "$out/run-$id.log" "$out/failed-$id-$n.log"
      echo "failed $status" >>"$out/counts-$id"
    else
      echo "ok" >>"$out/counts-$id"
    fi
  done
}
started=$SECONDS
for id in $(seq "$jobs"); do
  worker "$id" "$@" &
done
wait
ran=$(cat "$out"/counts-* | wc -l)
failed=$(cat "$out"/counts-* | grep -c '^failed' || true)
shared=$(cat "$out"/failed-*.log 2>/dev/null | grep -c 'failed to map the shared user data' || true)
server=$(cat "$out"/failed-*.log 2>/dev/null | grep -c 'wine client error' || true)
echo "wine-start-loop.sh: $ran starts in $((SECONDS - started)) s, $jobs at once: $failed failed" \
     "($shared on the shared user data page, $server on the server connection)"
[ "$failed" -eq 0 ]
