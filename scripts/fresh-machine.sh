#!/usr/bin/env bash
# Runs one of the README's two commands as on a fresh Debian 12 machine: in a new
# minimal Debian 12 root, made with debootstrap, that has nothing but what the
# project's own scripts install. Shows whether a package the command needs is
# missing from scripts/setup.sh, and whether set-up works for the chosen user. The
# committed tree (HEAD) is what runs, as CI sees it. At the end it prints the
# command's wall time and how much the root grew while it ran.
#
# --command test|demo   scripts/test.sh (the default) or scripts/demo.sh
# --user root|sudo|no-sudo
#     root (the default): the command runs as root.
#     sudo: as a normal user, kadenzo, whom the root's sudo lets run anything
#       without a password; stdin is closed, so any prompt fails the run.
#     no-sudo: as that user on a root without the sudo package. The command must
#       stop before building, with exit code 2 and the command to run as root;
#       fresh-machine.sh fails if it does anything else.
#
# Needs root (debootstrap, mounts, chroot) and Debian's mirror. docs/figures.md's
# "A fresh machine" table gives each command's time and disk space, written from
# this script's last line by scripts/figures.sh --fresh-machine-log (or
# --fresh-machine). The root, in /var/tmp, is removed at the end.
# Usage: sudo scripts/fresh-machine.sh [--command test|demo] [--user root|sudo|no-sudo]
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [--command test|demo] [--user root|sudo|no-sudo]" >&2
  exit 2
}
command=test
user_mode=root
while [ $# -gt 0 ]; do
  case "$1" in
    --command) [ $# -ge 2 ] || usage; command=$2; shift 2 ;;
    --user) [ $# -ge 2 ] || usage; user_mode=$2; shift 2 ;;
    *) usage ;;
  esac
done
case "$command" in test | demo) ;; *) usage ;; esac
case "$user_mode" in root | sudo | no-sudo) ;; *) usage ;; esac

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine.sh: needs root, for debootstrap, mounts and chroot" >&2
  exit 2
fi
if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

root=$(mktemp -d /var/tmp/kadenzo-fresh.XXXXXX)
# mktemp makes the folder private; as the root's / it must be open to its users.
chmod 0755 "$root"
log=$(mktemp /var/tmp/kadenzo-fresh-log.XXXXXX)
# Programs left behind in the root keep its /dev busy: they are stopped first.
# wine-run.sh ends each prefix's wineserver a second or two after the ctest that
# used it; a command ended from outside may leave it running.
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
  for mount in dev sys proc; do
    for try in 1 2 3 4 5; do
      mountpoint -q "$root/$mount" || break
      umount -R "$root/$mount" 2>/dev/null || sleep 1
    done
  done
  # --one-file-system: should an unmount have failed, the host's /dev and /sys
  # are left alone.
  rm -rf --one-file-system "$root"
  rm -f "$log"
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

# The machine as its user finds it: a normal user has a home of its own, and sudo
# only when asked for. apt's lists go again, so that the command starts from a
# root as debootstrap leaves it.
user=root
home=/root
if [ "$user_mode" != root ]; then
  user=kadenzo
  home=/home/$user
  chroot "$root" useradd --create-home --shell /bin/bash "$user"
fi
if [ "$user_mode" = sudo ]; then
  chroot "$root" /bin/sh -c 'apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sudo &&
    apt-get clean && rm -rf /var/lib/apt/lists/*'
  echo "$user ALL=(ALL:ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$user"
  chmod 0440 "$root/etc/sudoers.d/$user"
fi
git clone -q . "$root$home/kadenzo"
chroot "$root" chown -R "$user:" "$home/kadenzo"

# Megabytes of the root's own files (not the mounts in it).
root_mb() {
  du -sx --block-size=1M "$@" | cut -f1
}
before_mb=$(root_mb "$root")
started=$SECONDS
status=0
# A login's environment and nothing of the caller's; no stdin, so that nothing
# can wait for an answer.
chroot "$root" /usr/sbin/runuser -u "$user" -- /usr/bin/env -i HOME="$home" USER="$user" \
  LOGNAME="$user" SHELL=/bin/bash PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
  /bin/bash -c "cd ~/kadenzo && bash scripts/$command.sh" </dev/null 2>&1 | tee "$log" ||
  status=${PIPESTATUS[0]}
took=$((SECONDS - started))
after_mb=$(root_mb "$root")
build_mb=0
[ -d "$root$home/kadenzo/build" ] && build_mb=$(root_mb "$root$home/kadenzo/build")
cache_mb=$(root_mb "$root/var/cache/apt")

echo "fresh-machine.sh: scripts/$command.sh as $user ($user_mode) ended with exit code $status" \
     "after $((took / 60)) min $((took % 60)) s; the root grew from $before_mb MB to $after_mb MB" \
     "(+$((after_mb - before_mb)) MB: build/ $build_mb MB, /var/cache/apt $cache_mb MB)"
if [ "$user_mode" = no-sudo ]; then
  if [ "$status" -ne 2 ] || ! grep -q "su -c '" "$log" || [ -e "$root$home/kadenzo/build" ]; then
    echo "fresh-machine.sh: expected exit code 2, the command to run as root, and no build" >&2
    exit 1
  fi
  echo "fresh-machine.sh: stopped before building, as it should without sudo"
  exit 0
fi
exit "$status"
