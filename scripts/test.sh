#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds every preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh linux

cmake --preset linux
cmake --build --preset linux
ctest --preset linux
