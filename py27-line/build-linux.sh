#!/usr/bin/env bash
# Builds the game's interpreter line for this Linux machine from its source
# archives: CPython 2.7.11 into OUT/python, pybind11 2.9.2 installed for it into
# OUT/pybind11, and pytest 4.6.11's folder as OUT/pytest-4.6.11-py27. OUT is
# emptied first. Called by scripts/test-py27.sh, which checks the archives.
# Usage: py27-line/build-linux.sh SOURCES OUT   (both absolute)
set -euo pipefail
sources=$1
out=$2

rm -rf "$out"
mkdir -p "$out/src"
tar -xf "$sources/Python-2.7.11.tar.xz" -C "$out/src"
tar -xf "$sources/pybind11-2.9.2.tar.gz" -C "$out/src"
tar -xf "$sources/pytest-4.6.11-py27.tar.gz" -C "$out"

# pip is not needed to run the tests, so its offline bootstrap at install is left
# out; ctypes builds against the libffi bundled in the tree.
cd "$out/src/Python-2.7.11"
./configure --prefix="$out/python" --without-ensurepip >"$out/src/configure.log" 2>&1 ||
  { tail -n 30 "$out/src/configure.log" >&2; exit 1; }
make -j"$(nproc)" >"$out/src/make.log" 2>&1 || { tail -n 60 "$out/src/make.log" >&2; exit 1; }
make install >"$out/src/install.log" 2>&1 || { tail -n 30 "$out/src/install.log" >&2; exit 1; }
cd "$out"

cmake -S src/pybind11-2.9.2 -B src/pybind11-build -DPYBIND11_TEST=OFF \
      -DCMAKE_INSTALL_PREFIX="$out/pybind11" \
      -DPYTHON_EXECUTABLE="$out/python/bin/python2.7" >"$out/src/pybind11.log"
cmake --install src/pybind11-build >>"$out/src/pybind11.log"

"$out/python/bin/python2.7" -c 'import ctypes, sys; print(sys.version.split()[0])'
rm -rf "$out/src"
