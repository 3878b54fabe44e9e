#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the benchmarks and runs them: first the
# micro-benchmarks (Google Benchmark), then the pacing benchmark. Not part of the
# test command; it takes about a minute and a half.
# Arguments go to the pacing benchmark, e.g.
#   scripts/bench.sh --json
#   scripts/bench.sh --plot pacing.png
#   scripts/bench.sh --delay-model nanosleep --frames 1200
# Only the pacing benchmark's report goes to stdout (so that --json parses); set-up,
# build output and the micro-benchmark report go to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh linux >&2

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPYTHON_EXECUTABLE=/usr/bin/python3 -DBUILD_TESTING=OFF -DKADENZO_BUILD_MODULE=OFF >&2
cmake --build "$build" --target kadenzo_micro_bench kadenzo_pacing_bench >&2

"$build/bin/kadenzo_micro_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true >&2
exec "$build/bin/kadenzo_pacing_bench" "$@"
