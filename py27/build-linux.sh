#!/usr/bin/env bash
# Builds the game's interpreter line for this Linux machine: CPython from its
# release tarball (Debian's python2.7 orig tarball, CPython's own Python-2.7.18)
# into OUT/python, and checks that the modules the tests stand on import. OUT is
# emptied first; nothing outside it is written, and nothing needs root.
# Usage: py27/build-linux.sh TARBALL OUT   (OUT absolute or relative)
set -euo pipefail

if [ $# -ne 2 ] || [ ! -f "$1" ]; then
  echo "usage: $0 TARBALL OUT   (TARBALL: CPython's Python-2.7.x release tarball)" >&2
  exit 2
fi
tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
rm -rf "$2"
mkdir -p "$2/src"
out=$(cd "$2" && pwd)

tar -xzf "$tarball" -C "$out/src"
source_dir=$(find "$out/src" -mindepth 1 -maxdepth 1 -type d -name 'Python-2.7*')
[ -n "$source_dir" ] || { echo "build-linux.sh: $tarball holds no Python-2.7 folder" >&2; exit 1; }

# UCS2: the game's Windows 2.7 stores unicode as 16-bit units, as every Windows
# build of 2.x does; the Linux line matches it so that a module's unicode handling
# is tested with the same code units (sys.maxunicode 65535). pip is not needed to
# run the tests, so its offline bootstrap at install is left out. ctypes builds
# against the libffi bundled in the tarball (Modules/_ctypes/libffi).
cd "$source_dir"
./configure --prefix="$out/python" --without-ensurepip --enable-unicode=ucs2 \
  >"$out/src/configure.log" 2>&1 || { tail -n 30 "$out/src/configure.log" >&2; exit 1; }
# At most 8 jobs: the machines this runs on are shared.
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
make -j"$jobs" >"$out/src/make.log" 2>&1 ||
  { tail -n 60 "$out/src/make.log" >&2; exit 1; }
make install >"$out/src/install.log" 2>&1 || { tail -n 30 "$out/src/install.log" >&2; exit 1; }
cd "$out"

# setup.py only warns about an extension it could not build; a line without one
# of these would fail the tests far from the cause.
"$out/python/bin/python2.7" -c '
import sys
import ctypes, zlib, thread, threading
assert sys.maxunicode == 0xFFFF, sys.maxunicode
print(sys.version.split()[0])
' || { echo "build-linux.sh: the built interpreter lacks ctypes, zlib or threads;" \
            "see the end of $out/src/make.log" >&2; tail -n 40 "$out/src/make.log" >&2; exit 1; }
rm -rf "$out/src"
