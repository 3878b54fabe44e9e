#!/usr/bin/env bash
# Builds the game's interpreter line from its source archives and runs the
# module's Python tests on it: CPython 2.7.11, pybind11 2.9.2 and pytest 4.6.11,
# built into build/py27-line/ and kept there. The line is built again only when
# an archive or its recipe (py27-line/) changes.
# Usage: scripts/test-py27.sh DIR   DIR holds the archives py27-line/archives.sha256
#                                   lists; it may be read-only.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 DIR   (DIR: the folder of the archives listed in py27-line/archives.sha256)" >&2
  exit 2
fi
sources=$(cd "$1" && pwd)

while read -r expected name; do
  if [ ! -f "$sources/$name" ]; then
    echo "test-py27.sh: $sources/$name is missing; expected that archive with SHA-256 $expected" >&2
    exit 2
  fi
  actual=$(sha256sum "$sources/$name" | cut -d' ' -f1)
  if [ "$actual" != "$expected" ]; then
    echo "test-py27.sh: $sources/$name has SHA-256 $actual; expected $expected" >&2
    exit 2
  fi
done <py27-line/archives.sha256

scripts/setup.sh linux py27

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
