#!/usr/bin/env bash
# Builds the game's interpreter line from its source archives and runs the
# module's tests on it: CPython 2.7.11, pybind11 2.9.2 and pytest 4.6.11, first
# for this Linux machine (build/py27-line/, the linux-py27 preset), then cross-
# built for Windows x64 with mingw-w64 (build/windows-py27-line/, the
# windows-py27 preset, under Wine). Each line is kept and built again only when
# an archive or its recipe (py27-line/, and the toolchain file) changes.
# Usage: scripts/test-py27.sh DIR   DIR holds the archives py27-line/archives.sha256
#                                   lists; it may be read-only.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 DIR   (DIR: the folder of the archives listed in py27-line/archives.sha256)" >&2
  exit 2
fi
sources=$(cd "$1" && pwd)

# Each archive is the very file listed, or the same files packed another way:
# py27-line/archives-content.sha256 lists what py27-line/content_sha256.py gives
# for each.
. scripts/check-archives.sh
check_archives test-py27.sh py27-line/archives.sha256 "$sources" py27-line/archives-content.sha256 \
  "docs/simulated-host.md, \"Where the archives come from\", says where to get each archive"

scripts/setup.sh --rerun scripts/test-py27.sh linux py27 windows

# build_line NAME RECIPE FILES...: runs RECIPE into build/NAME unless that folder
# was built from the same archives and the same FILES (the recipe and what it
# applies).
build_line() {
  local name=$1 recipe=$2 key
  shift 2
  key=$(cat py27-line/archives.sha256 "$recipe" "$@" | sha256sum | cut -d' ' -f1)
  if [ -f "build/$name/recipe.key" ] && [ "$(cat "build/$name/recipe.key")" = "$key" ]; then
    echo "test-py27.sh: reusing build/$name (same archives and recipe)"
    return
  fi
  echo "test-py27.sh: building build/$name from $sources"
  local started=$SECONDS
  "$recipe" "$sources" "$PWD/build/$name"
  echo "$key" >"build/$name/recipe.key"
  echo "test-py27.sh: built build/$name in $((SECONDS - started)) s"
}

build_line py27-line py27-line/build-linux.sh
cmake --preset linux-py27
cmake --build --preset linux-py27
ctest --preset linux-py27

build_line windows-py27-line py27-line/build-windows.sh py27-line/patches/windows/*/*.patch \
           cmake/x86_64-w64-mingw32-posix.cmake
cmake --preset windows-py27
cmake --build --preset windows-py27
# The Python tests' Wine prefix, and that of the program that needs a display
# (tests/windows/CMakeLists.txt says why it has its own), each made once here.
scripts/wine-run.sh --prefix build/windows-py27/wineprefix --boot 300
scripts/wine-run.sh --prefix build/windows-py27/wineprefix-display --boot 300
ctest --preset windows-py27
