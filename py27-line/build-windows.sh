#!/usr/bin/env bash
# Cross-builds the game's interpreter line for Windows x64 from its source
# archives, with mingw-w64 (POSIX thread model), to run under Wine: CPython
# 2.7.11 into OUT/python (bin/python.exe, bin/python27.dll, libs/libpython27.dll.a,
# include/python27, Lib), pybind11 2.9.2 installed for it into OUT/pybind11, and
# pytest 4.6.11's folder as OUT/pytest-4.6.11-py27. OUT is emptied first.
# CPython is built by the CMake buildsystem from its archive, as `configure` cannot
# cross-build for Windows; every change to either tree is a patch under
# patches/windows/<tree>/, applied in name order.
# Usage: py27-line/build-windows.sh SOURCES OUT   (both absolute)
set -euo pipefail
sources=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
toolchain=$here/../cmake/x86_64-w64-mingw32-posix.cmake
cpython=Python-2.7.11
buildsystem=python-cmake-buildsystem-2.7

rm -rf "$out"
mkdir -p "$out/src"
tar -xf "$sources/$cpython.tar.xz" -C "$out/src"
tar -xf "$sources/$buildsystem.tar.gz" -C "$out/src"
tar -xf "$sources/pybind11-2.9.2.tar.gz" -C "$out/src"
tar -xf "$sources/pytest-4.6.11-py27.tar.gz" -C "$out"

# apply TREE PATCH [OPTION...]: applies PATCH to the unpacked TREE.
apply() {
  local tree=$1 file=$2
  shift 2
  echo "== $file" >>"$out/src/patch.log"
  patch -d "$out/src/$tree" -p1 --no-backup-if-mismatch "$@" <"$file" >>"$out/src/patch.log" 2>&1 ||
    { tail -n 30 "$out/src/patch.log" >&2; exit 1; }
}
# The buildsystem's own MinGW patches come first: its Windows-GNU set for 2.7.13,
# which 2.7.11 takes with more fuzz than git apply allows. The project's own follow
# and are written against the trees as those leave them.
for file in "$out/src/$buildsystem"/patches/2.7.13/Windows-GNU/*.patch; do
  apply "$cpython" "$file" -F3
done
for tree in "$cpython" "$buildsystem"; do
  for file in "$here/patches/windows/$tree"/*.patch; do
    apply "$tree" "$file"
  done
done

# No system libraries: zlib and expat are built from the copies in the tree, and
# the modules that need others (ssl, bz2, sqlite3, tkinter, ...) are left out.
# The patches were applied above, so the buildsystem must not apply its own again.
cmake -G Ninja -S "$out/src/$buildsystem" -B "$out/src/python-build" \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$out/python" \
      -DPYTHON_VERSION=2.7.11 -DDOWNLOAD_SOURCES=OFF -DSRC_DIR="$out/src/$cpython" \
      -DPYTHON_APPLY_PATCHES=OFF -DBUILD_LIBPYTHON_SHARED=ON \
      -DUSE_SYSTEM_LIBRARIES=OFF >"$out/src/configure.log" 2>&1 ||
  { tail -n 30 "$out/src/configure.log" >&2; exit 1; }
cmake --build "$out/src/python-build" -j "$(nproc)" >"$out/src/build.log" 2>&1 ||
  { tail -n 60 "$out/src/build.log" >&2; exit 1; }
cmake --install "$out/src/python-build" >"$out/src/install.log" 2>&1 ||
  { tail -n 30 "$out/src/install.log" >&2; exit 1; }

# Wine, like Windows, looks for a program's DLLs beside it. Whichever mingw-w64
# runtime DLL an installed binary imports is put in bin/; the list is in the
# order that also catches what a copied one imports itself.
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  imports=$(x86_64-w64-mingw32-objdump -p "$out/python"/bin/*.exe "$out/python"/bin/*.dll \
                                          "$out/python"/Lib/lib-dynload/*.pyd | grep 'DLL Name:')
  if grep -qiF "$dll" <<<"$imports"; then
    cp "$(x86_64-w64-mingw32-gcc-posix -print-file-name="$dll")" "$out/python/bin/"
  fi
done

# Headers and CMake files only: pybind11's CMake would otherwise try to run the
# Windows python.exe to ask for its paths. A module gives those results up front.
{
  cmake -G Ninja -S "$out/src/pybind11-2.9.2" -B "$out/src/pybind11-build" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPYBIND11_TEST=OFF -DPYBIND11_NOPYTHON=ON \
        -DCMAKE_INSTALL_PREFIX="$out/pybind11" &&
  cmake --install "$out/src/pybind11-build"
} >"$out/src/pybind11.log" 2>&1 || { tail -n 30 "$out/src/pybind11.log" >&2; exit 1; }

rm -rf "$out/src"
