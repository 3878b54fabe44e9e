#!/usr/bin/env bash
# Installs the Debian packages the build, tests and demo need, only those missing,
# all in one apt-get update and one apt-get install: as root directly, otherwise
# through one sudo call (one password prompt at most). Nothing missing: no apt-get
# and no sudo at all. Not root and no sudo: exits 2 before anything is installed,
# with the command to run as root.
# Usage: scripts/setup.sh [--rerun COMMAND] [group...]
#        groups: linux (default), windows, sanitizers, py27, peer
#        COMMAND: what to run again once root has installed the packages (named in
#        the message when there is no sudo; default: "the same command")
set -euo pipefail

rerun="the same command"
if [ "${1:-}" = "--rerun" ]; then
  rerun=$2
  shift 2
fi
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
      # The game's interpreter line (scripts/test-py27.sh). scripts/fetch-debian.sh
      # checks Debian 11's packages with the archive's keys. CPython 2.7 is built
      # from its tarball: zlib's headers give the Linux line its zlib module, as
      # the game's has (ctypes uses the tarball's libffi, threads only libc), and
      # patch applies the Windows line's py27/patches/.
      packages+=(debian-archive-keyring gcc make libc6-dev zlib1g-dev patch) ;;
    peer)
      # DXVK for scripts/bench-peer.sh (on top of the windows group), which takes
      # its DLLs from Debian 13's dxvk-wine64: Mesa's software Vulkan driver
      # (lavapipe) and the Vulkan loader that Wine's winevulkan calls run it.
      # MangoHud, a Vulkan layer, records its runs and is one of its limiters.
      packages+=(mesa-vulkan-drivers libvulkan1 mangohud) ;;
    sanitizers)
      # clang with its sanitizer and libFuzzer runtimes, for the asan, tsan and fuzz
      # presets (on top of the linux group).
      packages+=(clang libclang-rt-14-dev) ;;
    *) echo "setup.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  # Groups share packages (cmake, clang, ...): each is named once.
  [[ " ${missing[*]} " == *" $p "* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

# One root shell runs both steps, so sudo asks once however long the update takes.
# The package names come from the lists above: plain words, safe in a command line.
install="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
as_root() {
  cat >&2 <<MESSAGE
Run this as root, e.g. with su and the root password:
  su -c '$install'
then run $rerun again, the same way.
MESSAGE
}
if [ "$(id -u)" -eq 0 ]; then
  echo "setup.sh: installing ${missing[*]}" >&2
  sh -c "export DEBIAN_FRONTEND=noninteractive; $install"
elif command -v sudo >/dev/null 2>&1; then
  echo "setup.sh: installing ${missing[*]} (through sudo)" >&2
  if ! sudo sh -c "export DEBIAN_FRONTEND=noninteractive; $install"; then
    echo "setup.sh: the install through sudo failed." >&2
    as_root
    exit 2
  fi
else
  echo "setup.sh: these Debian packages are missing, and there is no sudo to install them: ${missing[*]}" >&2
  as_root
  exit 2
fi
