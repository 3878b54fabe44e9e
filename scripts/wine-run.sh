#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of the build tree, never in $HOME.
# Usage: scripts/wine-run.sh --prefix DIR [--new-server] program.exe [args...]
#        scripts/wine-run.sh --prefix DIR --boot [timeout_s]   create the prefix only
# --new-server first waits (30 s at most) for the prefix's wineserver to exit. A
# wineserver outlives its last program by a few seconds and keeps the display
# that its first program had, so a program that needs a new display asks for this.
# Nothing interactive starts: no Mono/Gecko install prompts, no menu entries. A
# new prefix is created once, under a lock, so that parallel tests do not race on
# it. Wine's own err and fixme messages are kept apart from the program's output
# and shown only when the program fails without printing anything, together with
# its exit code.
set -euo pipefail

if [ "${1:-}" != "--prefix" ] || [ $# -lt 3 ]; then
  echo "usage: $0 --prefix DIR (program.exe [args...] | --boot [timeout_s])" >&2
  exit 2
fi
prefix=$2
shift 2

wine=""
for candidate in /usr/lib/wine/wine64 wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then
    wine=$(command -v "$candidate")
    break
  fi
done
if [ -z "$wine" ]; then
  echo "$0: Wine is not installed (scripts/setup.sh windows)" >&2
  exit 2
fi
server_dir=$(dirname "$(readlink -f "$wine")")
[ -x "$server_dir/wineserver" ] && export WINESERVER="$server_dir/wineserver"

mkdir -p "$prefix"
export WINEPREFIX
WINEPREFIX=$(cd "$prefix" && pwd)
export WINEARCH=win64
# Wine's messages share the program's standard error; each begins with the
# thread id and the class (0024:err:module:...), which tells them apart.
export WINEDEBUG=-all,err+all,fixme+all
wine_message='^[0-9a-f]{4}:(err|fixme):'
# The caller's own overrides (such as DXVK's d3d11,dxgi=n,b) come after these.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

boot() {
  local timeout_s=$1
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wine-run.sh: creating the Wine prefix $WINEPREFIX" >&2
      # wineboot needs no display; without one Wine's null driver is used.
      timeout "$timeout_s" env -u DISPLAY "$wine" wineboot --init >/dev/null 2>&1
      timeout 60 "${WINESERVER:-wineserver}" --wait || true
    fi
  ) 9>"$WINEPREFIX.lock"
}

if [ "$1" = "--boot" ]; then
  boot "${2:-300}"
  exit 0
fi

boot 300
if [ "$1" = "--new-server" ]; then
  shift
  timeout 30 "${WINESERVER:-wineserver}" --wait || true
fi
# The first program of a Wine session also starts Wine's background processes
# (services.exe, explorer.exe, ...), which inherit its standard output and error
# and keep them open until the session ends. A test runner reading them would
# wait for that instead of for the program, so the program writes to files,
# which are passed on once it has exited.
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
"$wine" "$@" >"$out" 2>"$err" </dev/null || status=$?
cat "$out"
grep -a -E -v "$wine_message" "$err" >&2 || true
if [ "$status" -ne 0 ] && ! grep -q -a -E -v "$wine_message" "$out" "$err"; then
  # A program that dies before it prints (a DLL that did not load, a Wine process
  # that did not start, an ExitProcess or abort) would otherwise fail a test with
  # no reason given.
  {
    printf 'wine-run.sh: %s ended with exit code %d (0x%02X) and printed nothing.\n' \
           "$1" "$status" "$status"
    echo "wine-run.sh: Wine passes on only the low 8 bits of a Windows exit code, so an" \
         "NTSTATUS reads as its last byte (ExitProcess(0xC0000005) as 5, STATUS_DLL_NOT_FOUND" \
         "0xC0000135 as 53)."
    if [ "$status" -gt 128 ] && signal=$(kill -l $((status - 128)) 2>/dev/null); then
      echo "wine-run.sh: or Wine's own process was ended by SIG$signal."
    fi
    if grep -q -a -E "$wine_message" "$err"; then
      echo "wine-run.sh: what Wine said (its err and fixme messages):"
      grep -a -E "$wine_message" "$err" | tail -n 40
    else
      echo "wine-run.sh: Wine printed no err or fixme message."
    fi
  } >&2
fi
exit "$status"
