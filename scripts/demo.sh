#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the module and the simulated host
# (only what the demo imports: no tests, no benchmarks) and runs the demo.
# Arguments go to the demo, e.g. scripts/demo.sh --fps 144 --json
set -euo pipefail
cd "$(dirname "$0")/.."

# Set-up and build talk on stderr, so that stdout holds only the demo's output
# (one JSON object per line with --json). Every package is installed before the
# build starts; the linux preset's configure step needs the test packages too.
scripts/setup.sh --rerun scripts/demo.sh linux >&2
cmake --preset linux >&2
cmake --build --preset demo >&2
PYTHONPATH="build/linux/bin:python" exec /usr/bin/python3 demo/kadenzo_demo.py "$@"
