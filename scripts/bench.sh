#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the benchmarks and runs them: first the
# micro-benchmarks (Google Benchmark), then the pacing benchmark. Not part of the
# test command; it takes about two minutes.
# Arguments go to the pacing benchmark, but for --plot FILE.png, which draws its
# frame times with bench/plot_pacing.py, e.g.
#   scripts/bench.sh --json
#   scripts/bench.sh --plot pacing.png
#   scripts/bench.sh --delay-model nanosleep --frames 1200
# Only the pacing benchmark's report goes to stdout (so that --json parses); set-up,
# build output and the micro-benchmark report go to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."

plot=""
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = --plot ]; then
    [ $# -ge 2 ] || { echo "bench.sh: --plot needs a file name" >&2; exit 2; }
    plot=$2
    shift 2
  else
    args+=("$1")
    shift
  fi
done

scripts/setup.sh --rerun scripts/bench.sh linux >&2

cmake --preset bench >&2
cmake --build --preset bench >&2
build=build/bench

"$build/bin/kadenzo_micro_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true >&2
if [ -z "$plot" ]; then
  exec "$build/bin/kadenzo_pacing_bench" "${args[@]}"
fi
# The benchmark writes its JSON list beside whatever it prints; the plot is drawn
# from that list.
json=$(mktemp --suffix=.json)
trap 'rm -f "$json"' EXIT
"$build/bin/kadenzo_pacing_bench" "${args[@]}" --json-out "$json"
/usr/bin/python3 bench/plot_pacing.py "$json" "$plot" >&2
