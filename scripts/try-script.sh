#!/usr/bin/env bash
# Runs a script of the user's own against Kadenzo and the simulated host, on the
# game's interpreter line (default), on that line built for Windows x64 under
# Wine (--windows), or on Debian's Python 3 (--python3). The exit code is the
# script's; when it is not 0, one more line on standard error names the
# interpreter that ran the script. PYTHONPATH holds the script's folder first,
# then the module's and python/ (kadenzo_sim); the caller's own PYTHONPATH is
# not kept, as the game's interpreter has none.
#
# Set-up, in the standard build folders, on every call; what is in place is
# kept, so only a mode's first call takes long: scripts/setup.sh installs what
# the line needs, scripts/py27-line.sh fetches Debian 11's packages and builds
# the interpreter line (as for scripts/test-py27.sh), the line's preset is
# configured once, and only the module and the simulated hooks library are built.
# KADENZO_TRY_BUILD=DIR skips all set-up and runs on the configured build folder
# DIR as it is: its interpreter, its bin/, its Wine prefix (the tests, which
# must not build within a ctest run).
#
# Under Wine the script and the PYTHONPATH folders are given as Windows paths
# (Wine maps drive Z: to /), ARGS as they are; scripts/wine-run.sh passes on the
# script's output and exit code, gives it /dev/null as standard input, and names
# what Wine said when the script fails without printing anything.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'USAGE'
usage: scripts/try-script.sh [--windows | --python3] SCRIPT [ARGS...]
Runs SCRIPT with ARGS against Kadenzo and the simulated host; exits with its exit code.
  (default)  the game's interpreter line: CPython 2.7.18 (UCS2), built for Linux
  --windows  the same line built for Windows x64, run under Wine
  --python3  Debian's /usr/bin/python3, not the game's line
A mode's first call installs, fetches and builds what it needs; later calls reuse it.
USAGE
}
usage_error() {
  echo "try-script.sh: $1" >&2
  usage >&2
  exit 2
}

mode=linux flag=""
while [ $# -gt 0 ]; do
  case "$1" in
    --windows | --python3)
      [ "$mode" = linux ] || usage_error "give one of --windows and --python3"
      flag=$1 mode=${1#--}
      shift ;;
    --help) usage; exit 0 ;;
    --) shift; break ;;
    -*) usage_error "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage_error "no script given"
script=$1
shift
if [ ! -f "$script" ]; then
  echo "try-script.sh: no such file: $script" >&2
  exit 2
fi

case "$mode" in
  linux) preset=linux-py27; groups=(linux py27)
         about="the game's interpreter line (Linux build)" ;;
  windows) preset=windows-py27; groups=(windows py27)
           about="the game's interpreter line (Windows x64 build, under Wine)" ;;
  python3) preset=linux; groups=(linux)
           about="Debian's Python 3, not the game's interpreter line" ;;
esac

# Ninja's lines of a build that had nothing to do.
no_work='ninja: no work to do\.|\[0/[0-9]+\] Re-checking globbed directories\.\.\.'
set_up() {
  cd "$repo" &&
    scripts/setup.sh --rerun "scripts/try-script.sh${flag:+ $flag} ..." "${groups[@]}" &&
    { [ "$mode" = python3 ] || scripts/py27-line.sh --quiet "$mode"; } &&
    { [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset"; } || return
  cmake --build "build/$preset" --target Kadenzo ovalix_native_hooks 2>&1 |
    { grep --line-buffered -v -x -E "$no_work" || true; }
  return "${PIPESTATUS[0]}"
}

if [ -n "${KADENZO_TRY_BUILD:-}" ]; then
  build=$(cd "$KADENZO_TRY_BUILD" && pwd)
else
  build=$repo/build/$preset
  status=0
  (set_up) >&2 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "try-script.sh: setting up $build failed (exit code $status)" >&2
    exit "$status"
  fi
fi
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
python=$(cache_value PYTHON_EXECUTABLE)
# The build's own emulator (scripts/wine-run.sh with the preset's prefix), as
# CTest runs the build's programs; none for a Linux build.
IFS=';' read -r -a run <<<"$(cache_value CMAKE_CROSSCOMPILING_EMULATOR)"
run+=("$python")

script_dir=$(cd "$(dirname "$script")" && pwd)
path=("$script_dir" "$build/bin" "$repo/python")
separator=:
if [ "$mode" = windows ]; then
  separator=";"
  script="Z:$script_dir/$(basename "$script")"
  script=${script//\//\\}
  path=("${path[@]/#/Z:}")
  path=("${path[@]//\//\\}")
fi
PYTHONPATH=$(IFS=$separator; echo "${path[*]}")
# Python 2.7 writes a module's .pyc beside its source, and each line would load
# the other's, with the other's paths in its tracebacks.
export PYTHONPATH PYTHONDONTWRITEBYTECODE=1

status=0
"${run[@]}" "$script" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  version=$("${run[@]}" -c 'import platform, sys
wide = "" if sys.version_info[0] > 2 else " (UCS2)" if sys.maxunicode == 0xFFFF else " (UCS4)"
print(platform.python_implementation() + " " + platform.python_version() + wide)' \
              2>/dev/null | tr -d '\r') || version=""
  echo "try-script.sh: ran under ${version:-$python (which did not give its version)}, $about" >&2
fi
exit "$status"
