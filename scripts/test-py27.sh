#!/usr/bin/env bash
# Builds the game's interpreter line from Debian 11's packages and runs the
# module's tests on it: CPython 2.7.18 from the python2.7 source package's orig
# tarball (CPython's own release) and pybind11 2.6.2 from pybind11-dev, fetched by
# scripts/fetch-debian.sh into build/debian/. First for this Linux machine
# (build/py27-line/, the linux-py27 preset), then cross-built for Windows x64 with
# mingw-w64 (build/windows-py27-line/, the windows-py27 preset, under Wine). Each
# line is kept, and built again only when a package version or its recipe changes.
# Usage: scripts/test-py27.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 0 ]; then
  echo "usage: $0   (no arguments: the packages come from Debian 11 through scripts/fetch-debian.sh)" >&2
  exit 2
fi

scripts/setup.sh --rerun scripts/test-py27.sh linux py27 windows
# Fetched once; a second call with the same versions only reads the local lists.
eval "$(scripts/fetch-debian.sh py27)"

# build_line NAME RECIPE COMPILER ARGS -- FILES...: runs RECIPE ARGS build/NAME
# unless that folder was built from the same packages by the same FILES (the
# recipe and what it reads of the tree) with the same version of the Debian
# package COMPILER.
build_line() {
  local name=$1 recipe=$2 compiler=$3 args=() key
  shift 3
  while [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift
  key=$( {
    echo "python2.7 $PY27_VERSION $(sha256sum "$PY27_TARBALL" | cut -d' ' -f1)"
    echo "pybind11-dev $PYBIND11_VERSION"
    dpkg-query -W "$compiler"
    cat "$@"
  } | sha256sum | cut -d' ' -f1)
  if [ -f "build/$name/recipe.key" ] && [ "$(cat "build/$name/recipe.key")" = "$key" ]; then
    echo "test-py27.sh: reusing build/$name (same packages and recipe)"
    return
  fi
  echo "test-py27.sh: building build/$name with $recipe"
  local started=$SECONDS
  "$recipe" "${args[@]}" "$PWD/build/$name"
  echo "$key" >"build/$name/recipe.key"
  echo "test-py27.sh: built build/$name in $((SECONDS - started)) s"
}

build_line py27-line py27/build-linux.sh gcc "$PY27_TARBALL" -- py27/build-linux.sh
cmake --preset linux-py27
cmake --build --preset linux-py27
scripts/run-tests.sh linux-py27

# The Windows line's recipe is every file of py27/ but the Linux one's; it calls
# mingw-w64's gcc itself, without CMake's toolchain file.
windows_recipe=$(find py27 -type f ! -path py27/build-linux.sh | LC_ALL=C sort)
build_line windows-py27-line py27/build-windows.sh gcc-mingw-w64-x86-64-posix \
           "$PY27_TARBALL" "$PYBIND11_ROOT" -- $windows_recipe
cmake --preset windows-py27
cmake --build --preset windows-py27
# The Python tests' Wine prefix, and that of the program that needs a display
# (tests/windows/CMakeLists.txt says why it has its own), each made once here.
scripts/wine-run.sh --prefix build/windows-py27/wineprefix --boot 300
scripts/wine-run.sh --prefix build/windows-py27/wineprefix-display --boot 300
scripts/run-tests.sh windows-py27
