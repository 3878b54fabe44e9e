#!/usr/bin/env bash
# The real peers: Kadenzo against DXVK's own frame limiter and MangoHud's, on one
# D3D11 swap chain, under Wine with DXVK on Mesa's software Vulkan driver (lavapipe)
# and Xvfb, and under Wine's own D3D11; MangoHud, the overlay Linux players read,
# records every DXVK run beside the program's own clock. A benchmark, not a test:
# it reports figures and judges none of them; it fails only where a run cannot
# prove what it ran on, or the cap's callback missed a Present.
#
# First it installs what is missing (scripts/setup.sh linux windows peer): as root
# directly, otherwise through sudo. apt-get may then upgrade installed packages
# too (mesa-vulkan-drivers brings Mesa's other packages to its version). It takes
# DXVK's d3d11.dll and dxgi.dll from Debian 13's dxvk-wine64 binary package
# (scripts/fetch-debian.sh peer: fetched once into build/debian, without root), and
# builds bench/peer/peer_bench.cpp with the windows preset: besides the installs,
# less than a minute more for a first run.
#
# Then N interleaved rounds (3 by default), each running every mode once at every
# core count, of 600 frames at 60 fps after 60 warm-up frames, each frame 4 ms of
# CPU "render" and Present(0, 0); about 2 minutes a round and core count:
#   on DXVK:             none, kadenzo (at 60), DXVK's limiter (dxgi.maxFrameRate =
#                        60), MangoHud's limiter (fps_limit=60) and the pacing
#                        benchmark's "dxvk-wine" model (at 60);
#   on Wine's own D3D11: none, kadenzo and sleep (the benchmark's sleep-only cap).
# Prints the table, and writes into DIR (build/peer/<UTC date and time> by default)
# every run's JSON, MangoHud log and DXVK logs, peer.json and peer.png.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<USAGE
usage: scripts/bench-peer.sh [--rounds N] [--frames N] [--cores LIST] [--no-recorder]
                             [--out DIR] [--build DIR] [--help]
  --rounds N     interleaved rounds (default 3)
  --frames N     measured frames a run (default 600)
  --cores LIST   core counts to pin each run to, such as 1,2,4,all (default all):
                 the first N of the cores this script may use, with taskset
  --no-recorder  runs without MangoHud, to show its cost (no mangohud mode then)
  --out DIR      where the runs go (default build/peer/<UTC date and time>)
  --build DIR    the windows preset's build folder (default build/windows)
  --help         this text
USAGE
}
rounds=3
frames=600
cores=all
recorder=on
out=""
build=build/windows
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds|--frames|--cores|--out|--build)
      if [ $# -lt 2 ]; then usage >&2; exit 2; fi
      case "$1" in
        --rounds) rounds=$2 ;;
        --frames) frames=$2 ;;
        --cores) cores=$2 ;;
        --out) out=$2 ;;
        --build) build=$2 ;;
      esac
      shift 2 ;;
    --no-recorder) recorder=off; shift ;;
    --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
if ! [[ $rounds =~ ^[1-9][0-9]*$ && $frames =~ ^[1-9][0-9]*$ &&
        $cores =~ ^(all|[0-9]+)(,(all|[0-9]+))*$ ]]; then
  usage >&2
  exit 2
fi

scripts/setup.sh --rerun scripts/bench-peer.sh linux windows peer

eval "$(scripts/fetch-debian.sh peer)"
for dll in d3d11 dxgi; do
  if [ ! -f "$DXVK_DLLS/$dll.dll.so" ]; then
    echo "bench-peer.sh: $DXVK_DLLS/$dll.dll.so is missing from dxvk-wine64 $DXVK_VERSION" >&2
    exit 1
  fi
done
echo "bench-peer.sh: DXVK from Debian's dxvk-wine64 $DXVK_VERSION ($DXVK_DLLS)"

out=${out:-build/peer/$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$out/runs"
out=$(cd "$out" && pwd)
runs=bench/peer/peer_runs.py
# A count of more cores than this script may use stops here, before the build.
/usr/bin/python3 "$runs" plan "$out" "$rounds" "$frames" "$cores" "$recorder" >"$out/plan.tsv"
[ "$recorder" = on ] ||
  echo "bench-peer.sh: --no-recorder: no mangohud mode (MangoHud's limiter needs MangoHud)"

cmake --preset windows -B "$build" >/dev/null
cmake --build "$build" --target kadenzo_peer_bench
bin=$build/bin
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

# run NAME CPUS LAYER METHOD OPTIONS MANGOHUD_CONFIG HOLD_S: one run of the program,
# the whole command pinned to CPUS; its JSON is $out/runs/NAME.json.
run() {
  local name=$1 cpus=$2 layer=$3 method=$4 options=$5 mangohud=$6 hold=$7
  local logs="$out/logs/$name" overrides=d3d11,dxgi=b recording=(-u MANGOHUD DISABLE_MANGOHUD=1)
  local held=()
  mkdir -p "$logs"
  [ "$layer" = dxvk ] && overrides="d3d11,dxgi=n,b"
  if [ "$mangohud" != - ]; then
    mkdir -p "$logs/mangohud"
    # With MANGOHUD_CONFIG set, MangoHud 0.6.8 reads no MangoHud.conf: a player's
    # own (an fps_limit, say) does not reach the runs.
    recording=(MANGOHUD=1 MANGOHUD_CONFIG="$mangohud")
    held=(--hold-for-log "$(winepath_of "$logs/mangohud")" --hold-max-s "$hold")
  fi
  local status=0
  # Mesa: no simulated refresh for Present(0, 0) (vblank_mode), rasterising on the
  # submitting thread rather than on one thread per core (LP_NUM_THREADS), as the
  # D3D11 test runs it, and no shader cache, whose thread Mesa lets run on every
  # core whatever taskset said. DXVK: lavapipe only, no shader cache carried
  # between runs.
  (cd "$out/$layer" &&
     env "${recording[@]}" KADENZO_PEER_RUN="$name-$$" WINEDLLOVERRIDES="$overrides" \
       vblank_mode=0 LP_NUM_THREADS=0 MESA_SHADER_CACHE_DISABLE=true VK_ICD_FILENAMES=$icd \
       DXVK_STATE_CACHE=0 DXVK_LOG_LEVEL=info DXVK_LOG_PATH="$(winepath_of "$logs")" \
       DXVK_CONFIG_FILE="$(winepath_of "$out/$options")" \
     taskset -c "$cpus" xvfb-run -a -s "-screen 0 640x480x24" "$repo/scripts/wine-run.sh" \
       --prefix "$repo/$prefix" --new-server ./kadenzo_peer_bench.exe \
       --method "$method" --frames "$frames" "${held[@]}" \
       --json-out "$(winepath_of "$out/runs/$name.json")") \
     </dev/null >"$logs/stdout.txt" 2>"$logs/stderr.txt" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$logs/stdout.txt"
    echo "bench-peer.sh: FAIL: $name exited with $status; see $logs" >&2
    exit 1
  fi
  /usr/bin/python3 "$runs" prove "$out" "$name" "$DXVK_VERSION"
}

/usr/bin/python3 "$runs" machine "$out" "$DXVK_VERSION"
while IFS=$'\t' read -r name cpus layer method options mangohud hold title; do
  echo "bench-peer.sh: $title"
  run "$name" "$cpus" "$layer" "$method" "$options" "$mangohud" "$hold"
done <"$out/plan.tsv"
/usr/bin/python3 "$runs" machine "$out" "$DXVK_VERSION" --after

/usr/bin/python3 bench/peer/peer_report.py "$out"
