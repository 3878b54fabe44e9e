#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds every preset and runs every test.
# With KADENZO_PY27_SOURCES naming the folder of the game's interpreter line's
# archives, it also builds that line and runs the Python tests on it
# (scripts/test-py27.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# Every package the whole run needs, installed at once before the first build.
groups=(linux sanitizers windows)
[ -n "${KADENZO_PY27_SOURCES:-}" ] && groups+=(py27)
scripts/setup.sh --rerun scripts/test.sh "${groups[@]}"

cmake --preset linux
cmake --build --preset linux
ctest --preset linux

# Sanitizer builds and the fuzzer (a minute): any sanitizer report fails the run.
for preset in asan tsan fuzz; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

cmake --preset windows
cmake --build --preset windows
# A new Wine prefix takes tens of seconds to create: once, here, within a bound.
# The swap-chain test, which needs a display, has a prefix of its own.
scripts/wine-run.sh --prefix build/windows/wineprefix --boot 300
scripts/wine-run.sh --prefix build/windows/wineprefix-display --boot 300
ctest --preset windows

if [ -n "${KADENZO_PY27_SOURCES:-}" ]; then
  scripts/test-py27.sh "$KADENZO_PY27_SOURCES"
else
  echo "test.sh: the game's interpreter line (CPython 2.7, pybind11 2.9.2) was not tested;" \
       "set KADENZO_PY27_SOURCES to the folder of its archives, or run scripts/test-py27.sh DIR"
fi
