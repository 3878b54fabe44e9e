#!/usr/bin/env bash
# The real peer: Kadenzo against DXVK's own frame limiter on one D3D11 swap chain,
# under Wine with DXVK on Mesa's software Vulkan driver (lavapipe) and Xvfb, and
# under Wine's own D3D11. A benchmark, not a test: it reports figures and judges
# none of them; it fails only where a run cannot prove what it ran on, or the
# cap's callback missed a Present.
#
# Usage: scripts/bench-peer.sh [--rounds N] [--frames N] [--out DIR] [--build DIR]
#   --build: the windows preset's build folder (build/windows by default).
#
# Takes DXVK's d3d11.dll and dxgi.dll from Debian 13's dxvk-wine64 package
# (scripts/fetch-debian.sh peer: fetched once into build/debian, without root),
# and builds bench/peer/peer_bench.cpp with the windows preset. Then runs N
# interleaved rounds (3 by default) of 600 frames at 60 fps after 60 warm-up
# frames, each frame 4 ms of CPU "render" and Present(0, 0):
#   on DXVK:             none, kadenzo (at 60), DXVK's limiter (dxgi.maxFrameRate
#                        = 60) and the pacing benchmark's "dxvk-wine" model
#                        (at 60);
#   on Wine's own D3D11: none, kadenzo and sleep (the benchmark's sleep-only cap).
# Prints the table, and writes into DIR (build/peer/<UTC date and time> by default) every
# run's JSON and DXVK logs, peer.json and peer.png (frame times by mode).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3
frames=600
out=""
build=build/windows
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--frames N] [--out DIR] [--build DIR]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh --rerun scripts/bench-peer.sh linux windows peer

eval "$(scripts/fetch-debian.sh peer)"
for dll in d3d11 dxgi; do
  if [ ! -f "$DXVK_DLLS/$dll.dll.so" ]; then
    echo "bench-peer.sh: $DXVK_DLLS/$dll.dll.so is missing from dxvk-wine64 $DXVK_VERSION" >&2
    exit 1
  fi
done
# The version DXVK writes into its dxgi log is the package's upstream version in
# three parts: "DXVK: 2.6.0" for 2.6+ds-1.
dxvk_upstream=${DXVK_VERSION%%[+~-]*}
case $(tr -cd . <<<"$dxvk_upstream") in
  "") dxvk_upstream+=.0.0 ;;
  .) dxvk_upstream+=.0 ;;
esac
echo "bench-peer.sh: DXVK from Debian's dxvk-wine64 $DXVK_VERSION ($DXVK_DLLS)"

cmake --preset windows -B "$build" >/dev/null
cmake --build "$build" --target kadenzo_peer_bench
bin=$build/bin

out=${out:-build/peer/$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# The program, its runtime and the hooks library, once beside DXVK's DLLs and once
# without them (Wine's own d3d11.dll and dxgi.dll then load).
for layer in dxvk wined3d; do
  mkdir -p "$out/$layer"
  cp "$bin"/kadenzo_peer_bench.exe "$bin"/*.dll "$out/$layer/"
done
# Debian installs them as NAME.dll.so for its wrapper scripts; they are PE DLLs.
cp "$DXVK_DLLS/d3d11.dll.so" "$out/dxvk/d3d11.dll"
cp "$DXVK_DLLS/dxgi.dll.so" "$out/dxvk/dxgi.dll"
# DXVK reads its options from DXVK_CONFIG_FILE, "name = value" a line; options
# before any [app] section apply to every program.
printf 'dxgi.maxFrameRate = 60\n' >"$out/limiter.conf"
: >"$out/no-options.conf"
icd=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
if [ ! -f "$icd" ]; then
  echo "bench-peer.sh: $icd is missing (mesa-vulkan-drivers)" >&2
  exit 1
fi
repo=$PWD
prefix=build/peer/wineprefix
scripts/wine-run.sh --prefix "$prefix" --boot 300
# Under Xvfb, Wine 8's XRandR driver reports the display's refresh rate as 0 Hz,
# and DXVK 2.6's dxgi divides by it while it sets up the output (the program
# crashes in D3D11CreateDeviceAndSwapChain). Without XRandR, Wine reports 60 Hz.
xrandr_key='HKCU\Software\Wine\X11 Driver'
scripts/wine-run.sh --prefix "$prefix" reg add "$xrandr_key" /v UseXRandR /t REG_SZ /d N /f \
  >/dev/null
if ! scripts/wine-run.sh --prefix "$prefix" reg query "$xrandr_key" /v UseXRandR |
     tr -d '\r' | grep -Eq 'UseXRandR +REG_SZ +N$'; then
  echo "bench-peer.sh: cannot set $xrandr_key UseXRandR = N in $prefix" >&2
  exit 1
fi

# The Windows name of a path, as DXVK and the program open it under Wine.
winepath_of() { echo "Z:${1//\//\\}"; }

# run LAYER MODE: one run of the program; its JSON is $out/runs/ROUND-LAYER-MODE.json.
run() {
  local layer=$1 mode=$2 name="$round-$1-$2"
  local logs="$out/logs/$name" method=$mode config="$out/no-options.conf" overrides
  case "$mode" in
    limiter) method=none; config="$out/limiter.conf" ;;
    model) method=dxvk-wine ;;
  esac
  mkdir -p "$logs" "$out/runs"
  if [ "$layer" = dxvk ]; then overrides="d3d11,dxgi=n,b"; else overrides="d3d11,dxgi=b"; fi
  echo "bench-peer.sh: round $round, $layer, $mode"
  local status=0
  # Mesa: no simulated refresh for Present(0, 0) (vblank_mode), rasterising on the
  # submitting thread rather than on one thread per core (LP_NUM_THREADS), as the
  # D3D11 test runs it. DXVK: lavapipe only, no shader cache carried between runs.
  (cd "$out/$layer" &&
     KADENZO_PEER_RUN="$name-$$" WINEDLLOVERRIDES="$overrides" vblank_mode=0 LP_NUM_THREADS=0 \
     VK_ICD_FILENAMES=$icd DXVK_STATE_CACHE=0 DXVK_LOG_LEVEL=info DXVK_LOG_PATH="$(winepath_of "$logs")" \
     DXVK_CONFIG_FILE="$(winepath_of "$config")" \
     xvfb-run -a -s "-screen 0 640x480x24" "$repo/scripts/wine-run.sh" \
       --prefix "$repo/$prefix" --new-server ./kadenzo_peer_bench.exe \
       --method "$method" --frames "$frames" --json-out "$(winepath_of "$out/runs/$name.json")") \
     >"$logs/stdout.txt" 2>"$logs/stderr.txt" || status=$?
  cat "$logs/stdout.txt"
  if [ "$status" -ne 0 ]; then
    echo "bench-peer.sh: FAIL: $name exited with $status; see $logs" >&2
    exit 1
  fi
  prove "$layer" "$mode" "$logs" "$name"
}

# prove LAYER MODE LOGS NAME: what DXVK's own logs show ran, or fail saying why.
# DXVK 2.6 writes its lines with CRLF endings, each after its level ("info:  ");
# it names its version once, in the dxgi log (which creates its Vulkan instance),
# the device in the d3d11 log, and the options it took, each on a line of its own
# under "Effective configuration:", in the dxgi log.
# log_has FILE PREFIX [SECTION]: whether a line of FILE, its CR taken off, is
# PREFIX or starts with PREFIX followed by a space; with SECTION, only among the
# indented lines that follow a line that is SECTION.
log_has() {
  awk -v want="$2" -v section="${3:-}" '
    { sub(/\r$/, "") }
    section != "" && $0 == section { inside = 1; next }
    section != "" && inside && substr($0, 1, 9) != "info:    " { inside = 0 }
    (section == "" || inside) && ($0 == want || index($0, want " ") == 1) { found = 1 }
    END { exit !found }' "$1"
}

prove() {
  local layer=$1 mode=$2 logs=$3 name=$4
  local d3d11="$logs/kadenzo_peer_bench_d3d11.log" dxgi="$logs/kadenzo_peer_bench_dxgi.log"
  local why="" options="info:  Effective configuration:" limit="info:    dxgi.maxFrameRate = 60"
  if [ "$layer" = wined3d ]; then
    if [ -e "$d3d11" ] || [ -e "$dxgi" ]; then
      why="DXVK wrote a log: DXVK ran, not Wine's own D3D11"
    fi
  elif [ ! -f "$d3d11" ] || [ ! -f "$dxgi" ]; then
    why="no DXVK log ($d3d11, $dxgi): DXVK did not run"
  elif ! log_has "$dxgi" "info:  DXVK: $dxvk_upstream"; then
    why="DXVK's dxgi log has no line 'info:  DXVK: $dxvk_upstream'"
  elif ! log_has "$d3d11" "info:    Device : llvmpipe"; then
    why="DXVK's d3d11 log has no line 'info:    Device : llvmpipe ...': not the software device"
  elif [ "$mode" = limiter ] && ! log_has "$dxgi" "$limit" "$options"; then
    why="DXVK's dxgi log has no '$limit' under '$options': its limiter was off"
  elif [ "$mode" != limiter ] && { log_has "$dxgi" "$options" || log_has "$d3d11" "$options"; }; then
    why="DXVK's logs show '$options' where it must run with none"
  fi
  if [ -n "$why" ]; then
    echo "bench-peer.sh: FAIL: $name: $why (logs in $logs)" >&2
    exit 1
  fi
}

# "model" is the pacing benchmark's model of DXVK's limiter at the sleep
# granularity DXVK reads under Wine, driven from the program.
modes_dxvk=(none kadenzo limiter model)
modes_wined3d=(none kadenzo sleep)

{
  echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
  echo "commit: $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- || echo ' (with changes)')"
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "DXVK: Debian 13's dxvk-wine64 $DXVK_VERSION; $(/usr/lib/wine/wine64 --version 2>/dev/null || wine --version); Mesa $(dpkg-query -W -f '${Version}' mesa-vulkan-drivers 2>/dev/null)"
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$out/machine.txt"
for round in $(seq 1 "$rounds"); do
  for mode in "${modes_dxvk[@]}"; do run dxvk "$mode"; done
  for mode in "${modes_wined3d[@]}"; do run wined3d "$mode"; done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/machine.txt"

/usr/bin/python3 bench/peer/peer_report.py "$out"
