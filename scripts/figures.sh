#!/usr/bin/env bash
# Runs the measurements the docs quote and writes docs/figures.md from the
# benchmarks' JSON: the micro-benchmarks, the pacing benchmark on Linux under each
# delay model and as the Windows build under Wine, and with --peer the real peer
# (scripts/bench-peer.sh). The page's header gives the command, commit, date,
# processor, cores and the load average before and after, so a reader can tell a
# quiet machine's figures from a busy one's.
#
# Usage: scripts/figures.sh [--quick] [--peer] [--try-script] [--fresh-machine] [--out FILE]
#                           [--page-from DIR] [--fresh-machine-log FILE]
#   --quick   short runs (60 frames a method and rate, one repetition of each
#             micro-benchmark, one peer round of 120 frames): to try the script,
#             not to publish
#   --peer    also run scripts/bench-peer.sh --cores 1,2,4,all (DXVK and MangoHud
#             under Wine; about half an hour, 5 minutes with --quick)
#   --try-script  also time, after the measurements, scripts/try-script.sh's first and
#             later call in each mode, in a fresh clone of HEAD (its first call fetches
#             Debian 11's packages and builds the interpreter lines: a few minutes)
#   --fresh-machine   also run, after the measurements, sudo scripts/fresh-machine.sh
#             --user sudo for scripts/demo.sh and scripts/test.sh (an hour or more)
#   --out     write FILE instead of docs/figures.md
#   --page-from DIR   measure nothing: write the page again from the runs in DIR
#   --fresh-machine-log FILE   the output of scripts/fresh-machine.sh runs (one or
#             several, concatenated): the page gets a table of each run's wall time
#             and disk. The table is kept in the run folder and beside the page
#             (docs/figures-fresh-machine.json), so that a later page shows it
#             again, named as kept, when it is given no log of its own.
# The JSON of every run stays in build/figures/<UTC date and time>/.
set -euo pipefail
cd "$(dirname "$0")/.."

command="scripts/figures.sh${*:+ $*}"
quick=0
peer=0
page=docs/figures.md
from=""
fresh_log=""
fresh_run=0
try_script=0
usage() {
  echo "usage: $0 [--quick] [--peer] [--try-script] [--fresh-machine] [--out FILE] [--page-from DIR]" \
       "[--fresh-machine-log FILE]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --peer) peer=1; shift ;;
    --fresh-machine) fresh_run=1; shift ;;
    --try-script) try_script=1; shift ;;
    --out) [ $# -ge 2 ] || usage; page=$2; shift 2 ;;
    --page-from) [ $# -ge 2 ] || usage; from=$2; shift 2 ;;
    --fresh-machine-log) [ $# -ge 2 ] || usage; fresh_log=$2; shift 2 ;;
    *) usage ;;
  esac
done
if [ -n "$fresh_log" ] && [ ! -r "$fresh_log" ]; then
  echo "figures.sh: cannot read $fresh_log" >&2
  exit 2
fi

# write_page DIR [LOG]: docs/figures.md (or --out) from the runs in DIR, with the
# fresh-machine table from LOG, DIR's own, or the one kept beside the page.
write_page() {
  /usr/bin/python3 bench/figures_page.py "$1" "$page" "${2:-}"
}

if [ -n "$from" ]; then
  write_page "$from" "$fresh_log"
  exit
fi

scripts/setup.sh --rerun scripts/figures.sh linux windows >&2

# Own build folders, so that a run never rebuilds another preset's tree.
bench_build=build/figures-bench
windows_build=build/figures-windows
cmake --preset bench -B "$bench_build" >&2
cmake --build "$bench_build" >&2
cmake --preset windows -B "$windows_build" >&2
cmake --build "$windows_build" --target kadenzo_pacing_bench >&2
scripts/wine-run.sh --prefix "$windows_build/wineprefix" --boot 300 >&2

out=build/figures/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [ "$quick" = 1 ]; then
  pacing_args=(--frames 60 --rounds 2)
  micro_args=(--benchmark_repetitions=1 --benchmark_min_time=0.05)
  peer_args=(--rounds 1 --frames 120)
else
  pacing_args=()
  micro_args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
  peer_args=()
fi
# The peers on few cores too: what a player with a busy machine meets.
peer_args+=(--cores 1,2,4,all)

# The header's facts, the first load average before any measurement runs.
{
  echo "command=$command"
  echo "commit=$(git rev-parse --short HEAD)"
  if git diff --quiet HEAD -- && [ -z "$(git ls-files --others --exclude-standard)" ]; then
    echo "changes=no"
  else
    echo "changes=yes"
  fi
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "processor=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
  # nproc counts the cores this script may use, under taskset fewer than the
  # machine's.
  if [ "$(nproc)" = "$(nproc --all)" ]; then
    echo "cores=$(nproc)"
  else
    echo "cores=$(nproc) of $(nproc --all)"
  fi
  echo "load_before=$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$out/machine.env"

echo "figures.sh: micro-benchmarks" >&2
"$bench_build/bin/kadenzo_micro_bench" "${micro_args[@]}" \
  --benchmark_out="$out/micro.json" --benchmark_out_format=json >&2
for model in tick nanosleep; do
  echo "figures.sh: pacing benchmark, Linux, $model" >&2
  "$bench_build/bin/kadenzo_pacing_bench" "${pacing_args[@]}" --delay-model "$model" \
    --json-out "$out/pacing-$model.json" >&2
done
echo "figures.sh: pacing benchmark, Windows build under Wine" >&2
# The program runs under Wine and opens the file by its Windows name.
scripts/wine-run.sh --prefix "$windows_build/wineprefix" \
  "$windows_build/bin/kadenzo_pacing_bench.exe" "${pacing_args[@]}" \
  --json-out "Z:${out//\//\\}\\pacing-wine.json" >&2
if [ "$peer" = 1 ]; then
  echo "figures.sh: the real peer (scripts/bench-peer.sh)" >&2
  scripts/bench-peer.sh "${peer_args[@]}" --build "$windows_build" --out "$out/peer" >&2
fi
echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/machine.env"

if [ "$try_script" = 1 ]; then
  # After the measurements, as a mod developer meets it: a clone with the packages
  # installed but nothing fetched or built. The script is valid on both lines.
  echo "figures.sh: scripts/try-script.sh, first and later call, in a fresh clone" >&2
  clone=$out/try-clone
  git clone -q . "$clone"
  printf 'import Kadenzo\nKadenzo.Kadenzo_Instance()\n' >"$out/try_me.py"
  for mode in default --windows --python3; do
    args=("$out/try_me.py")
    [ "$mode" = default ] || args=("$mode" "${args[@]}")
    for call in first later; do
      started=$(date +%s%N)
      "$clone/scripts/try-script.sh" "${args[@]}" >&2
      echo "$mode $call $((($(date +%s%N) - started) / 1000000))"
    done
  done >"$out/try-script.txt"
  rm -rf "$clone"
fi

if [ "$fresh_run" = 1 ]; then
  # After the measurements: a fresh root's build loads the machine for an hour.
  # A failed run is kept too; its exit code stands in the table.
  for fresh_command in demo test; do
    echo "figures.sh: scripts/fresh-machine.sh --user sudo --command $fresh_command" >&2
    sudo scripts/fresh-machine.sh --user sudo --command "$fresh_command" 2>&1 |
      tee -a "$out/fresh-machine-output.log" >&2 || true
  done
  fresh_log=$out/fresh-machine-output.log
fi

write_page "$out" "$fresh_log"
