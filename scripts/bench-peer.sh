#!/usr/bin/env bash
# The real peer: Kadenzo against DXVK's own frame limiter on one D3D11 swap chain,
# under Wine with DXVK on Mesa's software Vulkan driver (lavapipe) and Xvfb, and
# under Wine's own D3D11. A benchmark, not a test: it reports figures and judges
# none of them; it fails only where a run cannot prove what it ran on, or the
# cap's callback missed a Present.
#
# Usage: scripts/bench-peer.sh [--rounds N] [--frames N] [--out DIR] SOURCES
#   SOURCES holds dxvk-1.10.3.tar.gz (checked against bench/peer/dxvk.sha256); it
#   may be read-only.
#
# Builds DXVK's d3d11.dll and dxgi.dll into build/dxvk once (again only when the
# archive or bench/peer's recipe changes; 210 ninja steps, 15 minutes or more on two cores), and
# bench/peer/peer_bench.cpp with the windows preset. Then runs N interleaved
# rounds (3 by default) of 600 frames at 60 fps after 60 warm-up frames, each
# frame 4 ms of CPU "render" and Present(0, 0):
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
while [ $# -gt 1 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 [--rounds N] [--frames N] [--out DIR] SOURCES   (SOURCES: the folder of dxvk-1.10.3.tar.gz)" >&2
  exit 2
fi
sources=$(cd "$1" && pwd)

. scripts/check-archives.sh
check_archives bench-peer.sh bench/peer/dxvk.sha256 "$sources"

scripts/setup.sh --rerun scripts/bench-peer.sh linux windows peer

# DXVK, built once: the key is the archive's checksum and the recipe, as
# scripts/test-py27.sh keys the interpreter line.
key=$(cat bench/peer/dxvk.sha256 bench/peer/build-dxvk.sh bench/peer/dxvk-cross.txt |
        sha256sum | cut -d' ' -f1)
if [ -f build/dxvk/recipe.key ] && [ "$(cat build/dxvk/recipe.key)" = "$key" ]; then
  echo "bench-peer.sh: reusing build/dxvk (same archive and recipe)"
else
  echo "bench-peer.sh: building DXVK into build/dxvk from $sources (210 ninja steps, 15 minutes or more)"
  started=$SECONDS
  if ! bench/peer/build-dxvk.sh "$sources" "$PWD/build/dxvk"; then
    echo "bench-peer.sh: the DXVK build failed; its logs are build/dxvk/*.log" >&2
    exit 1
  fi
  echo "$key" >build/dxvk/recipe.key
  echo "bench-peer.sh: built build/dxvk in $((SECONDS - started)) s"
fi

cmake --preset windows >/dev/null
cmake --build --preset windows --target kadenzo_peer_bench
bin=build/windows/bin

out=${out:-build/peer/$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# The program, its runtime and the hooks library, once beside DXVK's DLLs and once
# without them (Wine's own d3d11.dll and dxgi.dll then load).
for layer in dxvk wined3d; do
  mkdir -p "$out/$layer"
  cp "$bin"/kadenzo_peer_bench.exe "$bin"/*.dll "$out/$layer/"
done
cp build/dxvk/bin/d3d11.dll build/dxvk/bin/dxgi.dll "$out/dxvk/"
# DXVK reads its options from DXVK_CONFIG_FILE. The option must stand before any
# section: 1.10.3 takes a "[*]" header for a program's name and then ignores it.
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

# prove LAYER MODE LOGS NAME: what DXVK's own log shows ran, or fail saying why.
prove() {
  local layer=$1 mode=$2 logs=$3 name=$4
  local d3d11="$logs/kadenzo_peer_bench_d3d11.log" dxgi="$logs/kadenzo_peer_bench_dxgi.log"
  local why=""
  if [ "$layer" = wined3d ]; then
    if [ -e "$d3d11" ] || [ -e "$dxgi" ]; then
      why="DXVK wrote a log: DXVK ran, not Wine's own D3D11"
    fi
  elif [ ! -f "$d3d11" ] || [ ! -f "$dxgi" ]; then
    why="no DXVK log ($d3d11, $dxgi): DXVK did not run"
  elif ! grep -q "DXVK: v1.10.3" "$d3d11" "$dxgi"; then
    why="DXVK's logs do not show DXVK: v1.10.3"
  elif ! grep -Eq "Device name: *:? *llvmpipe" "$d3d11" "$dxgi"; then
    why="DXVK's log does not show the software device (llvmpipe)"
  elif [ "$mode" = limiter ] && ! grep -q "dxgi.maxFrameRate = 60" "$dxgi"; then
    why="DXVK's log does not show dxgi.maxFrameRate = 60: its limiter was off"
  elif [ "$mode" != limiter ] && grep -q "maxFrameRate" "$d3d11" "$dxgi"; then
    why="DXVK's log shows a maxFrameRate where its limiter must be off"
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
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$out/machine.txt"
for round in $(seq 1 "$rounds"); do
  for mode in "${modes_dxvk[@]}"; do run dxvk "$mode"; done
  for mode in "${modes_wined3d[@]}"; do run wined3d "$mode"; done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/machine.txt"

/usr/bin/python3 bench/peer/peer_report.py "$out"
