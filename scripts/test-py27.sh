#!/usr/bin/env bash
# Builds the game's interpreter line from Debian 11's packages (scripts/py27-line.sh)
# and runs the module's tests on it: first for this Linux machine (build/py27-line/,
# the linux-py27 preset), then cross-built for Windows x64 with mingw-w64
# (build/windows-py27-line/, the windows-py27 preset, under Wine). Each line is
# kept, and built again only when a package version or its recipe changes.
# Usage: scripts/test-py27.sh [--linux | --windows]   (no option: both lines)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: scripts/test-py27.sh [--linux | --windows]
Builds (or reuses) the game's interpreter line, CPython 2.7.18 and pybind11 2.6.2
from Debian 11's packages, and runs the module's tests on it.
  --linux    only the Linux line (the linux-py27 preset)
  --windows  only the Windows x64 line, under Wine (the windows-py27 preset)
  (none)     both, Linux first
USAGE
}
linux=yes windows=yes
case "$#:${1:-}" in
  0:) ;;
  1:--linux) windows="" ;;
  1:--windows) linux="" ;;
  1:--help) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

# The Windows line's tests are driven in part by Debian's Python 3 (the linux group).
scripts/setup.sh --rerun "scripts/test-py27.sh${1:+ $1}" linux py27 ${windows:+windows}

if [ -n "$linux" ]; then
  scripts/py27-line.sh linux
  cmake --preset linux-py27
  cmake --build --preset linux-py27
  scripts/run-tests.sh linux-py27
fi

if [ -n "$windows" ]; then
  scripts/py27-line.sh windows
  cmake --preset windows-py27
  cmake --build --preset windows-py27
  # The Python tests' Wine prefix, and that of the program that needs a display
  # (tests/windows/CMakeLists.txt says why it has its own), each made once here.
  scripts/wine-run.sh --prefix build/windows-py27/wineprefix --boot 300
  scripts/wine-run.sh --prefix build/windows-py27/wineprefix-display --boot 300
  scripts/run-tests.sh windows-py27
fi
