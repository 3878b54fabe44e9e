#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of the build tree, never in $HOME.
# Usage: scripts/wine-run.sh --prefix DIR [--new-server] program.exe [args...]
#        scripts/wine-run.sh --prefix DIR --boot [timeout_s]   create the prefix only
#        scripts/wine-run.sh --prefix DIR --stop               end the prefix's server
#
# Nothing interactive starts: no Mono/Gecko install prompts, no menu entries, no
# debugger. A new prefix is created once, under a lock, so that parallel tests do
# not race on it; an existing one gets the settings below on its next run.
#
# Wine's own err and fixme messages are kept apart from the program's output and
# shown only when the program fails without printing anything, or crashes,
# together with its exit code; Wine's "wine: ..." lines (a crash, a start that
# failed) are passed on as they come, but are not counted as the program's. The
# program's output is passed on as it is written, so what it printed before it
# was ended from outside (a timeout) stays.
#
# Server: each prefix has one wineserver, started here, that lives while any
# wine-run.sh of that prefix runs (and, under ctest, until that ctest ends), and
# is ended by the last one out. So no program connects to a server that is
# shutting down, and none is left behind. --new-server waits (30 s at most) for
# the prefix's other programs to end and starts the program with a new server: a
# wineserver keeps the display that its first program had, so a program that
# needs a new display asks for this.
set -euo pipefail

if [ "${1:-}" != "--prefix" ] || [ $# -lt 3 ]; then
  echo "usage: $0 --prefix DIR ([--new-server] program.exe [args...] | --boot [timeout_s] | --stop)" >&2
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
  echo "wine-run.sh: Wine is not installed (scripts/setup.sh windows)" >&2
  exit 2
fi
server_dir=$(dirname "$(readlink -f "$wine")")
[ -x "$server_dir/wineserver" ] && export WINESERVER="$server_dir/wineserver"
# Debian's wineserver is a wrapper that adds -p0 (exit with the last program);
# the server started here is given its own persistence.
wineserver_bin=${WINESERVER:-wineserver}
[ -x "$server_dir/wineserver64" ] && wineserver_bin="$server_dir/wineserver64"

# Debian's Wine has no preloader: its loader is a program at a fixed address
# (0x7d000000), and the kernel puts the loader's heap at a random point in the
# 1 GiB above it. About one start in 7,700 the heap covers 0x7ffe0000, the fixed
# page where Wine maps the shared user data, and Wine dies before the program
# runs ("failed to map the shared user data: c0000018"). With address
# randomisation off for Wine's processes, the heap begins right after the
# loader, 48 MiB below that page, in every start.
arch=$(uname -m)
no_aslr=(setarch "$arch" -R)
if ! "${no_aslr[@]}" true 2>/dev/null; then
  echo "wine-run.sh: cannot turn address randomisation off (setarch $arch -R true failed: the" \
       "personality system call is refused here). Without it about one Wine start in 7,700" \
       "fails at random." >&2
  exit 2
fi

mkdir -p "$prefix"
export WINEPREFIX
WINEPREFIX=$(cd "$prefix" && pwd)
export WINEARCH=win64
# Wine's messages share the program's standard error. Its debug channels write
# "0024:err:module:..." or, before any thread exists, "err:virtual:..."; its
# loader and crash handler write "wine: ..." and "wine client error:...".
export WINEDEBUG=-all,err+all,fixme+all
wine_channel='^([0-9a-f]{4}:)?(err|fixme|warn|trace):[a-z0-9_]+:|^Read the Wine Developers Guide on how to set up winedbg'
wine_notice='^wine: |^wine client error:'
wine_message="$wine_channel|$wine_notice"
# The caller's own overrides (such as DXVK's d3d11,dxgi=n,b) come after these.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

# Locks, on files beside the prefix. change_lock is held while the server is
# started or ended and while the prefix is created; every run holds users_lock
# shared while its program runs, so whoever gets it exclusively is the last one.
# Wine's processes are started without these descriptors: a wineserver that
# held one would hold the lock for its whole life.
change_lock="$WINEPREFIX.server.lock"
users_lock="$WINEPREFIX.users.lock"

start_server() {
  local status=0
  "$wineserver_bin" -p 7>&- 8>&- </dev/null >/dev/null 2>&1 || status=$?
  # 2: a server of this prefix is already running.
  [ "$status" -eq 0 ] || [ "$status" -eq 2 ] || {
    echo "wine-run.sh: $wineserver_bin -p failed with exit code $status" >&2
    return 1
  }
}

# Kills the prefix's programs and its server (the registry is saved first) and
# waits for the server to exit.
stop_server() {
  "$wineserver_bin" -k 7>&- 8>&- </dev/null >/dev/null 2>&1 || return 0
  timeout 30 "$wineserver_bin" -w 7>&- 8>&- </dev/null >/dev/null 2>&1 || true
}

# The ctest process this run belongs to, if any: its nearest ancestor named ctest.
ctest_ancestor() {
  local pid=$PPID stat
  while [ "$pid" -gt 1 ]; do
    if [ "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" = ctest ]; then
      echo "$pid"
      return 0
    fi
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
    # The parent's id follows the state, after the command name in parentheses,
    # which may hold spaces.
    stat=${stat##*) }
    pid=$(echo "$stat" | cut -d' ' -f2)
  done
  return 1
}

# Under ctest, a keeper (this script with --keep-while) holds users_lock for as
# long as that ctest runs, so the server lasts the whole run, and ends it after.
# It is started detached, so that it holds none of ctest's pipes and a timeout
# that kills a test's process tree does not reach it. Called with change_lock held.
ensure_keeper() {
  local ctest_pid=$1 keeper_file="$WINEPREFIX.keeper" keeper_ctest keeper_pid try
  if [ -f "$keeper_file" ] && read -r keeper_ctest keeper_pid <"$keeper_file" &&
     [ "$keeper_ctest" = "$ctest_pid" ] && kill -0 "$keeper_pid" 2>/dev/null; then
    return 0
  fi
  rm -f "$keeper_file"
  (setsid "$0" --prefix "$WINEPREFIX" --keep-while "$ctest_pid" 7>&- 8>&- </dev/null \
     >/dev/null 2>&1 &)
  # It must hold users_lock before this run can be taken for the last one.
  for try in $(seq 100); do
    [ -s "$keeper_file" ] && return 0
    sleep 0.05
  done
  echo "wine-run.sh: the server keeper for ctest $ctest_pid did not start" >&2
}

# session_begin [new]: a running server for this run's program, counted as in use.
session_begin() {
  exec 7>"$change_lock" 8>"$users_lock"
  flock 7
  if [ "${1:-}" = new ]; then
    if flock -w 30 -x 8; then
      stop_server
    else
      echo "wine-run.sh: other programs of $WINEPREFIX still run after 30 s; sharing their server" >&2
    fi
  fi
  start_server
  flock -s 8
  local ctest_pid
  if [ "${1:-}" != new ] && ctest_pid=$(ctest_ancestor); then
    ensure_keeper "$ctest_pid"
  fi
  flock -u 7
}

# session_end: ends the server if no other run, and no keeper, still uses it.
# This run's own hold goes first, so that a --new-server run waiting for the
# prefix to be free, with change_lock held, is not kept waiting for it.
session_end() {
  flock -u 8
  flock 7
  if flock -x -n 8; then
    stop_server
  fi
  exec 8>&- 7>&-
}

keep_while() {
  local ctest_pid=$1 keeper_file="$WINEPREFIX.keeper"
  exec 8>"$users_lock"
  flock -s 8
  echo "$ctest_pid $$" >"$keeper_file.$$"
  mv -f "$keeper_file.$$" "$keeper_file"
  while kill -0 "$ctest_pid" 2>/dev/null; do sleep 1; done
  exec 7>"$change_lock"
  flock 7
  [ "$(cut -d' ' -f2 "$keeper_file" 2>/dev/null)" = "$$" ] && rm -f "$keeper_file"
  exec 8>&-
  exec 8>"$users_lock"
  if flock -x -n 8; then
    stop_server
  fi
}

# run_quiet TIMEOUT_S program [args...]: a Wine program of this script's own,
# its output discarded.
run_quiet() {
  local timeout_s=$1
  shift
  # No display is needed; without one Wine's null driver is used.
  timeout "$timeout_s" env -u DISPLAY "${no_aslr[@]}" "$wine" "$@" 7>&- 8>&- </dev/null \
    >/dev/null 2>&1
}

# Settings of every prefix, new or old:
# - No debugger for a crash. Wine otherwise starts "winedbg --auto", which under
#   a display waits on its crash dialog until the run's timeout, and whose
#   detaching sometimes leaves the crashed program with exit code 0. With Auto on
#   and an empty Debugger, Wine finds no debugger to start and ends the program
#   at once with the exception's code, after its "wine: Unhandled ..." line.
aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
settings_stamp() { echo "$WINEPREFIX/.kadenzo-settings"; }
settings_saved() {
  awk '/^\[/ { in_key = ($0 ~ /^\[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\AeDebug\]/) }
       in_key && $0 == "\"Auto\"=\"1\"" { auto = 1 }
       in_key && $0 == "\"Debugger\"=\"\"" { debugger = 1 }
       END { exit !(auto && debugger) }' "$WINEPREFIX/system.reg" 2>/dev/null
}
apply_settings() {
  # A running server saves its registry to system.reg only from time to time:
  # the stamp, newer than system.reg, says the settings were made since.
  if settings_saved || [ "$(settings_stamp)" -nt "$WINEPREFIX/system.reg" ]; then
    return 0
  fi
  run_quiet 60 reg add "$aedebug" /v Auto /t REG_SZ /d 1 /f &&
    run_quiet 60 reg add "$aedebug" /v Debugger /t REG_SZ /d "" /f || {
    echo "wine-run.sh: could not turn off the debugger in $WINEPREFIX (reg add failed)" >&2
    return 1
  }
  touch "$(settings_stamp)"
}

# Called in a session, with change_lock taken again for the prefix's creation.
prepare_prefix() {
  local timeout_s=$1
  flock 7
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine-run.sh: creating the Wine prefix $WINEPREFIX" >&2
    run_quiet "$timeout_s" wineboot --init || {
      echo "wine-run.sh: wineboot --init did not finish within $timeout_s s" >&2
      flock -u 7
      return 1
    }
  fi
  apply_settings || { flock -u 7; return 1; }
  flock -u 7
}

case "$1" in
  --boot)
    session_begin
    status=0
    prepare_prefix "${2:-300}" || status=$?
    session_end
    exit "$status"
    ;;
  --stop)
    exec 7>"$change_lock"
    flock 7
    stop_server
    exit 0
    ;;
  --keep-while)
    keep_while "$2"
    exit 0
    ;;
esac

new=""
if [ "$1" = "--new-server" ]; then
  new=new
  shift
fi
session_begin $new
prepare_prefix 300 || { session_end; exit 1; }

# The first program of a Wine session also starts Wine's background processes
# (services.exe, explorer.exe, ...), which inherit its standard output and error
# and keep them open until the session ends. A test runner reading them would
# wait for that instead of for the program, so the program writes to files,
# which followers pass on as they grow, until the program exits (they look for
# its end every 20 ms).
out=$(mktemp)
err=$(mktemp)
program_pid=""
followers=()
cleanup() { rm -f "$out" "$err"; }
trap cleanup EXIT

"${no_aslr[@]}" "$wine" "$@" >"$out" 2>"$err" </dev/null 7>&- 8>&- &
program_pid=$!
tail -q -n +1 -s 0.02 --pid="$program_pid" -f "$out" 7>&- 8>&- &
followers+=($!)
tail -q -n +1 -s 0.02 --pid="$program_pid" -f "$err" 7>&- 8>&- |
  grep --line-buffered -a -E -v "$wine_channel" >&2 7>&- 8>&- &
followers+=($!)

signal=""
on_signal() {
  signal=$1
  kill -TERM "$program_pid" 2>/dev/null || true
}
trap 'on_signal TERM' TERM
trap 'on_signal INT' INT
trap 'on_signal HUP' HUP

status=0
wait "$program_pid" || status=$?
# A signal interrupts wait; the program, told to end, is waited for again.
while [ -n "$signal" ] && kill -0 "$program_pid" 2>/dev/null; do
  wait "$program_pid" || status=$?
done
wait "${followers[@]}" 2>/dev/null || true
session_end

printed=yes
grep -q -a -E -v "$wine_message" "$out" "$err" || printed=""
crash=$(grep -a -E -m1 '^wine: Unhandled ' "$err" || true)
if [ -n "$signal" ] || { [ "$status" -ne 0 ] && { [ -z "$printed" ] || [ -n "$crash" ]; }; }; then
  # A program that dies before it prints (a DLL that did not load, a Wine process
  # that did not start, an ExitProcess or abort) or crashes would otherwise fail
  # a test with no reason given.
  {
    if [ -n "$signal" ]; then
      printf 'wine-run.sh: %s was ended by SIG%s (exit code %d).\n' "$1" "$signal" "$status"
    elif [ -n "$crash" ]; then
      printf 'wine-run.sh: %s crashed (%s) and ended with exit code %d (0x%02X).\n' \
             "$1" "$crash" "$status" "$status"
    else
      printf 'wine-run.sh: %s ended with exit code %d (0x%02X) and printed nothing.\n' \
             "$1" "$status" "$status"
    fi
    if [ -z "$signal" ]; then
      echo "wine-run.sh: Wine passes on only the low 8 bits of a Windows exit code, so an" \
           "NTSTATUS reads as its last byte (ExitProcess(0xC0000005) as 5, STATUS_DLL_NOT_FOUND" \
           "0xC0000135 as 53, an integer division by zero, 0xC0000094, as 148)."
      if [ "$status" -gt 128 ] && [ -z "$crash" ] &&
         name=$(kill -l $((status - 128)) 2>/dev/null); then
        echo "wine-run.sh: or Wine's own process was ended by SIG$name."
      fi
    fi
    if grep -q -a -E "$wine_message" "$err"; then
      echo "wine-run.sh: what Wine said (its err, fixme and wine: lines):"
      grep -a -E "$wine_message" "$err" | tail -n 40
    else
      echo "wine-run.sh: Wine printed no err, fixme or wine: line."
    fi
  } >&2
fi
[ -n "$signal" ] && [ "$status" -eq 0 ] && status=1
exit "$status"
