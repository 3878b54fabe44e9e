#!/usr/bin/env bash
# Runs scripts/test.sh as on a fresh Debian 12 machine: in a new minimal Debian 12
# root, made with debootstrap, that has nothing but what the project's own
# scripts install. Shows whether a package the tests need is missing from
# scripts/setup.sh. The committed tree (HEAD) is what runs, as CI sees it.
#
# With KADENZO_PY27_SOURCES naming the folder of the game's interpreter line's
# archives, that folder is mounted read-only in the root and test.sh builds and
# tests the line too, as CI does.
#
# Needs root (debootstrap, mounts, chroot), Debian's mirror, about 6 GB in
# /var/tmp and 15 minutes (25 with the interpreter line). The root is removed at
# the end.
# Usage: sudo [KADENZO_PY27_SOURCES=DIR] scripts/fresh-machine.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine.sh: needs root, for debootstrap, mounts and chroot" >&2
  exit 2
fi
if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

root=$(mktemp -d /var/tmp/kadenzo-fresh.XXXXXX)
# Programs the tests leave behind in the root (a wineserver outlives its last
# client by a few seconds) keep its /dev busy: they are stopped first.
stop_processes() {
  local pid
  for pid in /proc/[0-9]*; do
    if [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ]; then
      kill -KILL "${pid#/proc/}" 2>/dev/null || true
    fi
  done
  return 0
}
cleanup() {
  local mount try
  stop_processes
  for mount in py27-sources dev sys proc; do
    for try in 1 2 3 4 5; do
      mountpoint -q "$root/$mount" || break
      umount -R "$root/$mount" 2>/dev/null || sleep 1
    done
  done
  # The archives' folder may sit on the root's own file system, where
  # --one-file-system would not stop at it: the root stays while it is mounted.
  if mountpoint -q "$root/py27-sources"; then
    echo "fresh-machine.sh: $root/py27-sources is still mounted; $root is left in place" >&2
    return
  fi
  # --one-file-system: should an unmount have failed, the host's /dev and /sys
  # are left alone.
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT

debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
mount -t proc proc "$root/proc"
# Slaves, so that unmounting them at the end cannot unmount anything of the host's.
for mount in sys dev; do
  mount --rbind "/$mount" "$root/$mount"
  mount --make-rslave "$root/$mount"
done
cp /etc/resolv.conf "$root/etc/"
git clone -q . "$root/src"
py27=""
if [ -n "${KADENZO_PY27_SOURCES:-}" ]; then
  mkdir "$root/py27-sources"
  mount --bind "$KADENZO_PY27_SOURCES" "$root/py27-sources"
  mount -o remount,bind,ro "$root/py27-sources"
  py27="KADENZO_PY27_SOURCES=/py27-sources"
fi
chroot "$root" /usr/bin/env $py27 /bin/bash -c 'cd /src && time bash scripts/test.sh'
