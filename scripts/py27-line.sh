#!/usr/bin/env bash
# Makes sure the game's interpreter line is built from Debian 11's packages:
# CPython 2.7.18 from the python2.7 source package's orig tarball and pybind11
# 2.6.2 from pybind11-dev, fetched by scripts/fetch-debian.sh into build/debian/.
#   linux    build/py27-line/ (py27/build-linux.sh), for the linux-py27 preset
#   windows  build/windows-py27-line/ (py27/build-windows.sh, mingw-w64), for the
#            windows-py27 preset
# A line is built again only when a package version or its recipe changes;
# otherwise it is reused (--quiet: without saying so). Installs nothing: the
# caller runs scripts/setup.sh with the py27 group (and linux or windows) first.
# Usage: scripts/py27-line.sh [--quiet] linux|windows
set -euo pipefail
cd "$(dirname "$0")/.."

quiet=""
if [ "${1:-}" = "--quiet" ]; then
  quiet=yes
  shift
fi
if [ $# -ne 1 ] || { [ "$1" != linux ] && [ "$1" != windows ]; }; then
  echo "usage: $0 [--quiet] linux|windows" >&2
  exit 2
fi

# Fetched once; a second call with the same versions only reads the local lists.
# (An assignment, so that a failed fetch stops the script here.)
fetched=$(scripts/fetch-debian.sh py27)
eval "$fetched"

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
    [ -n "$quiet" ] || echo "py27-line.sh: reusing build/$name (same packages and recipe)"
    return
  fi
  echo "py27-line.sh: building build/$name with $recipe"
  local started=$SECONDS
  "$recipe" "${args[@]}" "$PWD/build/$name"
  echo "$key" >"build/$name/recipe.key"
  echo "py27-line.sh: built build/$name in $((SECONDS - started)) s"
}

if [ "$1" = linux ]; then
  build_line py27-line py27/build-linux.sh gcc "$PY27_TARBALL" -- py27/build-linux.sh
else
  # The Windows line's recipe is every file of py27/ but the Linux one's; it calls
  # mingw-w64's gcc itself, without CMake's toolchain file.
  windows_recipe=$(find py27 -type f ! -path py27/build-linux.sh | LC_ALL=C sort)
  build_line windows-py27-line py27/build-windows.sh gcc-mingw-w64-x86-64-posix \
             "$PY27_TARBALL" "$PYBIND11_ROOT" -- $windows_recipe
fi
