#!/usr/bin/env bash
# Fetches packages of another Debian release into the build tree, without root
# and without touching the system's apt: a private apt configuration per suite
# (its own sources list, package lists, cache and an empty dpkg status) under
# build/debian/SUITE/apt. apt checks every file against the suite's signed
# Release file, with the keys of Debian 12's debian-archive-keyring.
#
# Usage: scripts/fetch-debian.sh SET
#   py27  Debian 11 (bullseye): the python2.7 source package (its orig tarball is
#         CPython's own Python-2.7.18 release) and pybind11-dev 2.6.2, unpacked.
#   peer  Debian 13 (trixie): dxvk-wine64 (DXVK's PE DLLs), unpacked; the binary
#         package only, as a player installs it.
#
# Prints one NAME=PATH line per result (see "results" below) for the caller to
# eval. A set is fetched once: build/debian/SUITE/SET.key holds the versions the
# suite's lists gave, and a later call with the same versions reuses the files.
# Only the lists are read again, once a day at most.
set -euo pipefail
cd "$(dirname "$0")/.."

set_name=${1:-}
case "$set_name" in
  py27) suite=bullseye; sources=(python2.7); binaries=(pybind11-dev) ;;
  peer) suite=trixie; sources=(); binaries=(dxvk-wine64) ;;
  *) echo "usage: $0 py27|peer" >&2; exit 2 ;;
esac

root=$PWD/build/debian/$suite
apt_dir=$root/apt
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,sources.list.d,preferences.d} "$root/files"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# The index of source packages only for a set that fetches one: it is large.
{
  echo "deb [signed-by=$keyring] http://deb.debian.org/debian $suite main"
  [ ${#sources[@]} -eq 0 ] || echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite main"
} >"$apt_dir/sources.list"
: >"$apt_dir/status"
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::State::status=$apt_dir/status"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Architecture=amd64"
  -o "Debug::NoLocking=1"
)

# The lists are a day's snapshot of the suite: read again only when older.
if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*InRelease' -mtime -1 2>/dev/null)" ]; then
  echo "fetch-debian.sh: reading the package lists of Debian $suite" >&2
  apt-get "${apt_options[@]}" -q update >"$apt_dir/update.log" 2>&1 ||
    { tail -n 20 "$apt_dir/update.log" >&2; exit 1; }
fi

# version_of KIND NAME: the version the suite's lists offer (source or binary).
version_of() {
  local version
  if [ "$1" = source ]; then
    version=$(apt-cache "${apt_options[@]}" showsrc "$2" | sed -n 's/^Version: //p' | sort -V | tail -n 1)
  else
    version=$(apt-cache "${apt_options[@]}" show "$2" | sed -n 's/^Version: //p' | sort -V | tail -n 1)
  fi
  if [ -z "$version" ]; then
    echo "fetch-debian.sh: Debian $suite offers no $1 package $2" >&2
    exit 1
  fi
  echo "$version"
}

key=""
for name in "${sources[@]}"; do key+="source $name $(version_of source "$name")"$'\n'; done
for name in "${binaries[@]}"; do key+="binary $name $(version_of binary "$name")"$'\n'; done

unpacked=$root/unpacked
# Compared byte for byte: $(cat) would drop the key's closing newline, and the
# set would be fetched and unpacked again on every call.
if [ ! -f "$root/$set_name.key" ] || ! printf '%s' "$key" | cmp -s - "$root/$set_name.key"; then
  echo "fetch-debian.sh: fetching from Debian $suite:" $(tr '\n' ' ' <<<"$key") >&2
  rm -f "$root/$set_name.key"
  while read -r kind name version; do
    [ -n "$kind" ] || continue
    if [ "$kind" = source ]; then
      # --download-only: the .dsc and its tarballs, checked, not unpacked (no
      # dpkg-dev needed); the builds unpack the tarball they use.
      (cd "$root/files" && apt-get "${apt_options[@]}" -q source --download-only \
         "$name=$version") >"$apt_dir/$name.log" 2>&1 ||
        { tail -n 20 "$apt_dir/$name.log" >&2; exit 1; }
    else
      (cd "$root/files" && apt-get "${apt_options[@]}" -q download "$name=$version") \
        >"$apt_dir/$name.log" 2>&1 || { tail -n 20 "$apt_dir/$name.log" >&2; exit 1; }
      rm -rf "$unpacked/$name"
      mkdir -p "$unpacked/$name"
      # dpkg's epoch-free file name: NAME_VERSION_ARCH.deb, the colon of an epoch
      # written as %3a.
      dpkg-deb -x "$root/files/${name}_${version/:/%3a}_"*.deb "$unpacked/$name"
    fi
  done <<<"$key"
  printf '%s' "$key" >"$root/$set_name.key"
fi

# results: what each set gives its callers.
version() { sed -n "s/^$1 $2 //p" "$root/$set_name.key"; }
case "$set_name" in
  py27)
    upstream=$(version source python2.7)
    upstream=${upstream%%-*}
    echo "PY27_VERSION=$upstream"
    echo "PY27_TARBALL=$root/files/python2.7_$upstream.orig.tar.gz"
    echo "PYBIND11_VERSION=$(version binary pybind11-dev | sed 's/-[^-]*$//')"
    echo "PYBIND11_ROOT=$unpacked/pybind11-dev/usr"
    ;;
  peer)
    echo "DXVK_VERSION=$(version binary dxvk-wine64)"
    echo "DXVK_DLLS=$unpacked/dxvk-wine64/usr/lib/dxvk/wine64"
    ;;
esac
