#!/usr/bin/env bash
# Builds DXVK's d3d11.dll and dxgi.dll (and only what they need: no D3D9 or D3D10)
# from its source archive, for scripts/bench-peer.sh.
# Usage: bench/peer/build-dxvk.sh DIR OUT   DIR holds dxvk-1.10.3.tar.gz; the DLLs
#                                           end up in OUT/bin.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sources=$1
out=$2

rm -rf "$out"
mkdir -p "$out/bin"
tar -xzf "$sources/dxvk-1.10.3.tar.gz" -C "$out"
# nice: a long build on a machine others share; it is the bench that must not be
# disturbed, not the build.
(cd "$out/dxvk-1.10.3" &&
   meson setup --cross-file "$here/dxvk-cross.txt" --buildtype release \
     -Denable_d3d9=false -Denable_d3d10=false "$out/meson" >"$out/meson-setup.log")
nice -n 19 ninja -C "$out/meson" src/dxgi/dxgi.dll src/d3d11/d3d11.dll >"$out/ninja.log"
cp "$out/meson/src/dxgi/dxgi.dll" "$out/meson/src/d3d11/d3d11.dll" "$out/bin/"
