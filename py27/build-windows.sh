#!/usr/bin/env bash
# Cross-builds the game's interpreter line for Windows x64 from CPython's release
# tarball (Debian's python2.7 orig tarball, CPython's own Python-2.7.18) with
# mingw-w64's POSIX-thread gcc, to run under Wine. OUT is emptied first; it then
# holds OUT/python as a Windows installation lays it out:
#   bin/python.exe, bin/python27.dll   the interpreter and its DLL
#   DLLs/*.pyd                         extension modules (where PC/getpathp.c looks)
#   Lib/                               the tarball's standard library
#   include/python27/                  Include/ and PC/pyconfig.h
#   libs/libpython27.dll.a             the DLL's import library, for embedders and .pyd
# PYBIND11_ROOT (pybind11-dev's usr/, header-only) is only checked: the presets
# read its CMake package in place.
# Usage: py27/build-windows.sh TARBALL PYBIND11_ROOT OUT   (OUT absolute)
set -euo pipefail

if [ $# -ne 3 ] || [ ! -f "$1" ] || [ "${3#/}" = "$3" ]; then
  echo "usage: $0 TARBALL PYBIND11_ROOT OUT   (TARBALL: CPython's Python-2.7.x release tarball; OUT absolute)" >&2
  exit 2
fi
tarball=$1
pybind11_root=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$pybind11_root/lib/cmake/pybind11/pybind11Config.cmake" ]; then
  echo "build-windows.sh: $pybind11_root holds no lib/cmake/pybind11/pybind11Config.cmake" >&2
  exit 1
fi

rm -rf "$out"
mkdir -p "$out/src"
tar -xzf "$tarball" -C "$out/src"
source_dir=$(find "$out/src" -mindepth 1 -maxdepth 1 -type d -name 'Python-2.7*')
[ -n "$source_dir" ] || { echo "build-windows.sh: $tarball holds no Python-2.7 folder" >&2; exit 1; }

# Each patch says on its first line why it is needed.
for file in "$here"/patches/*.patch; do
  echo "== $file" >>"$out/src/patch.log"
  patch -d "$source_dir" -p1 --no-backup-if-mismatch <"$file" >>"$out/src/patch.log" 2>&1 ||
    { tail -n 30 "$out/src/patch.log" >&2; exit 1; }
done

objects=$out/src/build
# At most 8 jobs: the machines this runs on are shared.
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
make -f "$here/windows.mk" SRC="$source_dir" BUILD="$objects" -j"$jobs" \
  >"$out/src/make.log" 2>&1 || {
    grep -E 'error|Error' "$out/src/make.log" | tail -n 40 >&2 || tail -n 20 "$out/src/make.log" >&2
    exit 1
  }

python=$out/python
mkdir -p "$python"/{bin,DLLs,libs,include/python27}
cp "$objects/python.exe" "$objects/python27.dll" "$python/bin/"
cp "$objects"/*.pyd "$python/DLLs/"
cp "$objects/libpython27.dll.a" "$python/libs/"
cp -R "$source_dir/Lib" "$python/Lib"
cp -R "$source_dir"/Include/. "$python/include/python27/"
cp "$source_dir/PC/pyconfig.h" "$python/include/python27/"

# Wine, like Windows, looks for a program's DLLs beside it: any mingw-w64 runtime
# DLL a built binary imports goes into bin/. (With libgcc linked statically and
# no pthread use, none is expected; this keeps the line whole if that changes.)
imports=$(x86_64-w64-mingw32-objdump -p "$python"/bin/* "$python"/DLLs/*.pyd | sed -n 's/^\s*DLL Name: //p')
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  if grep -qixF "$dll" <<<"$imports"; then
    cp "$(x86_64-w64-mingw32-gcc-posix -print-file-name="$dll")" "$python/bin/"
  fi
done

# The build log stays, for the compile count and what a warning said.
mv "$out/src/make.log" "$out/make.log"
rm -rf "$out/src"
