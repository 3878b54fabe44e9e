#!/usr/bin/env bash
# Installs the Debian packages the build, tests and demo need, only those missing.
# Usage: scripts/setup.sh [group...]   groups: linux (default), windows, sanitizers, py27, peer
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(linux)

packages=()
for group in "${groups[@]}"; do
  case "$group" in
    linux)
      # python3-pefile, clang, clang-tools (clang-cl), lld and llvm: the preflight
      # check of the game build, its fixture DLLs and the configure-guard tests.
      packages+=(cmake ninja-build g++ python3 python3-dev pybind11-dev python3-pytest
                 python3-matplotlib libgtest-dev libbenchmark-dev
                 python3-pefile clang clang-tools lld llvm) ;;
    windows)
      # Cross compiler with POSIX threads, GoogleTest sources for it, Wine to run
      # the tests, and Xvfb with Mesa for the Direct3D test (Wine's D3D runs on
      # OpenGL; its package only recommends the X and GL libraries this loads).
      packages+=(cmake ninja-build mingw-w64 g++-mingw-w64-x86-64-posix googletest wine wine64
                 xvfb xauth libgl1 libgl1-mesa-dri libxrender1 libxrandr2 libxi6 libxcursor1
                 libxinerama1 libxcomposite1 libxfixes3 libxxf86vm1) ;;
    py27)
      # Building CPython 2.7 from source (scripts/test-py27.sh): its archive is
      # xz-compressed, zlib gives the Linux line its zlib module, as the game's
      # has, and the Windows line's sources are patched (py27-line/patches/).
      packages+=(gcc make libc6-dev xz-utils zlib1g-dev patch) ;;
    peer)
      # DXVK for scripts/bench-peer.sh (on top of the windows group): meson and
      # glslangValidator build it; Mesa's software Vulkan driver (lavapipe) and
      # the Vulkan loader that Wine's winevulkan calls run it.
      packages+=(meson ninja-build glslang-tools mesa-vulkan-drivers libvulkan1) ;;
    sanitizers)
      # clang with its sanitizer and libFuzzer runtimes, for the asan, tsan and fuzz
      # presets (on top of the linux group).
      packages+=(clang libclang-rt-14-dev) ;;
    *) echo "setup.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup.sh: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
