#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds every preset and runs every test,
# the game's interpreter line included: CPython 2.7.18 and pybind11 2.6.2 from
# Debian 11's packages, for Linux and for Windows (scripts/test-py27.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# Every package the whole run needs, installed at once before the first build,
# and the interpreter line's packages of Debian 11 fetched into build/debian/
# (without root; kept and reused while their versions stay the same).
scripts/setup.sh --rerun scripts/test.sh linux sanitizers windows py27
scripts/fetch-debian.sh py27 >/dev/null

cmake --preset linux
cmake --build --preset linux
scripts/run-tests.sh linux

# Sanitizer builds and the fuzzer (a minute): any sanitizer report fails the run.
for preset in asan tsan fuzz; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  scripts/run-tests.sh "$preset"
done

cmake --preset windows
cmake --build --preset windows
# A new Wine prefix takes tens of seconds to create: once, here, within a bound.
# The swap-chain test, which needs a display, has a prefix of its own.
scripts/wine-run.sh --prefix build/windows/wineprefix --boot 300
scripts/wine-run.sh --prefix build/windows/wineprefix-display --boot 300
scripts/run-tests.sh windows

scripts/test-py27.sh
