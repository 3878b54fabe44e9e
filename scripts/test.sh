#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds every preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh linux

cmake --preset linux
cmake --build --preset linux
ctest --preset linux

# Sanitizer builds and the fuzzer (a minute): any sanitizer report fails the run.
scripts/setup.sh sanitizers
for preset in asan tsan fuzz; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

scripts/setup.sh windows
cmake --preset windows
cmake --build --preset windows
# A new Wine prefix takes tens of seconds to create: once, here, within a bound.
# The swap-chain test, which needs a display, has a prefix of its own.
scripts/wine-run.sh --prefix build/windows/wineprefix --boot 300
scripts/wine-run.sh --prefix build/windows/wineprefix-display --boot 300
ctest --preset windows
