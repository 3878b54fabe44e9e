#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the module and runs the demo.
# Arguments go to the demo, e.g. scripts/demo.sh --fps 144 --json
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh linux

cmake --preset linux >/dev/null
cmake --build --preset linux
PYTHONPATH="build/linux/bin:python" exec /usr/bin/python3 demo/kadenzo_demo.py "$@"
