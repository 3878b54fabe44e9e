#!/usr/bin/env bash
# Runs the measurements the docs quote and writes docs/figures.md from the
# benchmarks' JSON: the micro-benchmarks, the pacing benchmark on Linux under each
# delay model and as the Windows build under Wine, and with --peer the real peer
# (scripts/bench-peer.sh). The page's header gives the command, commit, date,
# processor, cores and the load average before and after, so a reader can tell a
# quiet machine's figures from a busy one's.
#
# Usage: scripts/figures.sh [--quick] [--peer] [--fresh-machine] [--out FILE]
#                           [--page-from DIR] [--fresh-machine-log FILE]
#   --quick   short runs (60 frames a method and rate, one repetition of each
#             micro-benchmark, one peer round of 120 frames): to try the script,
#             not to publish
#   --peer    also run scripts/bench-peer.sh (DXVK under Wine; several minutes)
#   --fresh-machine   also run, after the measurements, sudo scripts/fresh-machine.sh
#             --user sudo for scripts/demo.sh and scripts/test.sh (an hour or more)
#   --out     write FILE instead of docs/figures.md
#   --page-from DIR   measure nothing: write the page again from the runs in DIR
#   --fresh-machine-log FILE   the output of scripts/fresh-machine.sh runs (one or
#             several, concatenated): the page gets a table of each run's wall time
#             and disk. The lines are kept in the run folder, so a later
#             --page-from of that folder shows them again.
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
usage() {
  echo "usage: $0 [--quick] [--peer] [--fresh-machine] [--out FILE] [--page-from DIR]" \
       "[--fresh-machine-log FILE]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --peer) peer=1; shift ;;
    --fresh-machine) fresh_run=1; shift ;;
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

# write_page DIR [LOG]: docs/figures.md (or --out) from the runs in DIR. LOG, the
# output of scripts/fresh-machine.sh runs, replaces DIR/fresh-machine.log once the
# page is written, so that a later write from DIR shows the same table.
write_page() {
  /usr/bin/python3 - "$1" "$page" "${2:-}" <<'EOF'
import json
import os
import re
import sys

# Run from the tree's root: the peer's figures as its own report computes them.
sys.path.insert(0, os.path.join("bench", "peer"))
from peer_stats import median, percentile, spread  # noqa: E402

folder, page, new_fresh_log = sys.argv[1], sys.argv[2], sys.argv[3]
machine = dict(line.rstrip("\n").split("=", 1) for line in open(os.path.join(folder, "machine.env")))
lines = []
add = lines.append


def number(value, digits):
    return "n/a" if value is None else "{:,.{}f}".format(value, digits)


dirty = ", with uncommitted changes" if machine["changes"] == "yes" else ", no uncommitted changes"
add("# Figures")
add("")
add("`{command}` at commit {commit}{dirty}; {date}; {processor}, {cores} cores; "
    "load average {load_before} before, {load_after} after.".format(dirty=dirty, **machine))
add("")
add("Written by `scripts/figures.sh`; run it again rather than edit this page. "
    "A load average near the core count or above means a busy machine, whose figures "
    "show the machine more than the code. The columns: [benchmarks.md](benchmarks.md).")
if "--quick" in machine["command"].split():
    add("")
    add("Short runs (`--quick`), to try the script: a p99 of so few frames is "
        "their worst frame, or near it.")

micro = json.load(open(os.path.join(folder, "micro.json")))
add("")
add("## Micro-benchmarks")
add("")
add("`kadenzo_micro_bench`; {} per row.".format(
    "median of the repetitions" if any(b.get("aggregate_name") == "median"
                                      for b in micro["benchmarks"]) else "one run"))
add("")
add("| benchmark | wall time | CPU time |")
add("|---|---:|---:|")
for b in micro["benchmarks"]:
    if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
        continue
    name = b.get("run_name", b["name"])
    add("| `{}` | {} {unit} | {} {unit} |".format(name, number(b["real_time"], 1),
                                               number(b["cpu_time"], 1), unit=b["time_unit"]))

PACING = [("pacing-tick.json", "Linux, `tick`"), ("pacing-nanosleep.json", "Linux, `nanosleep`"),
          ("pacing-wine.json", "under Wine")]
runs = [(title, json.load(open(os.path.join(folder, name)))) for name, title in PACING]
first = runs[0][1][0]
add("")
add("## Pacing benchmark")
add("")
add("{} frames a method and rate in {} rounds, {} ms render a frame. Each cell: "
    "error p50 / p99 µs, wait CPU share, kernel delays a frame.".format(
        first["frames"], first["rounds"], number(first["render_ms"], 1)))
add("")
add("| method | fps | " + " | ".join(t for t, _ in runs) + " |")
add("|---|---:|" + "---|" * len(runs))
for i, r in enumerate(runs[0][1]):
    cells = []
    for _, rows in runs:
        o = rows[i]
        cells.append("{} / {}, {}%, {}".format(
            number(o["err_us_p50"], 1), number(o["err_us_p99"], 1),
            number(o["wait_cpu_share"] * 100, 1), number(o["delays_per_frame"], 1)))
    add("| `{}` | {} | {} |".format(r["method"], r["fps"], " | ".join(cells)))

peer_json = os.path.join(folder, "peer", "peer.json")
if os.path.exists(peer_json):
    peer = json.load(open(peer_json))
    runs = peer["runs"]
    add("")
    add("## The real peer under Wine (`scripts/bench-peer.sh`)")
    add("")
    add("Rounds: {}; {} frames a mode after {} warm-up, {} ms render a frame, target 60 fps. "
        "Over all rounds' frames; fps: the rounds' range; CPU: their median, in brackets "
        "over the uncapped run ([the columns](benchmarks.md#the-real-peer-dxvks-own-limiter)).".format(
            max(r["round"] for r in runs), runs[0]["frames"], runs[0]["warmup"],
            number(runs[0]["render_ms"], 1)))
    add("")
    add("| layer | mode | fps | deviation p50 / p99 / max µs | spread ms "
        "| presenting thread CPU ms a frame | process CPU ms a second |")
    add("|---|---|---|---|---|---|---|")

    modes = []
    for r in runs:
        if (r["layer"], r["mode"]) not in modes:
            modes.append((r["layer"], r["mode"]))
    for layer, mode in modes:
        same = [r for r in runs if (r["layer"], r["mode"]) == (layer, mode)]
        frame_ns = [f for r in same for f in r["frame_ns"]]
        p1, p99, sd = spread(frame_ns)
        deviation = sorted(abs(f / 1e6 - same[0]["interval_ns"] / 1e6) * 1e3 for f in frame_ns)
        fps = sorted(r["fps"] for r in same)

        def cpu(key, digits):
            text = number(median([r[key] for r in same]), digits)
            extra = [r[key + "_over_none"] for r in same if key + "_over_none" in r]
            return text + ("" if not extra else " ({:+,.{}f})".format(median(extra), digits))
        add("| {} | {} | {} | {} | {} | {} | {} |".format(
            layer, mode,
            number(fps[0], 2) if len(fps) == 1 else "{}–{}".format(number(fps[0], 2),
                                                                   number(fps[-1], 2)),
            "{:.0f} / {:.0f} / {:.0f}".format(percentile(deviation, 50), percentile(deviation, 99),
                                             deviation[-1]) if mode != "none" else "–",
            "{:.2f} / {:.2f}, sd {:.2f}".format(p1, p99, sd),
            cpu("present_cpu_ms_per_frame", 2), cpu("process_cpu_ms_per_s", 0)))
    phases = (("render_ns", "render"), ("before_callback_ns", "to the callback"),
              ("in_callback_ns", "in the callback"), ("after_callback_ns", "after it"))
    timed = [r for r in runs if phases[0][0] in r]
    if timed:
        add("")
        add("Where a frame's time goes, ms p50 / p99: the render, Present up to the "
            "callback, in the callback (the cap's wait), and after it.")
        add("")
        add("| layer | mode | " + " | ".join(name for _, name in phases) + " |")
        add("|---|---|" + "---|" * len(phases))
        seen = []
        for r in timed:
            if (r["layer"], r["mode"]) in seen:
                continue
            seen.append((r["layer"], r["mode"]))
            same = [t for t in timed if (t["layer"], t["mode"]) == seen[-1]]
            cells = []
            for key, _ in phases:
                values = sorted(v / 1e6 for t in same for v in t[key])
                cells.append("{:.2f} / {:.2f}".format(percentile(values, 50), percentile(values, 99)))
            add("| {} | {} | {} |".format(r["layer"], r["mode"], " | ".join(cells)))
    versions = [line for line in peer["machine"] if line.startswith("DXVK:")]
    if versions:
        add("")
        add("Versions: " + versions[0][len("DXVK:"):].strip() + ".")

fresh_log = new_fresh_log or os.path.join(folder, "fresh-machine.log")
fresh_lines = []
if os.path.exists(fresh_log):
    # fresh-machine.sh's last line for each run; the rest of its output is the run's.
    fresh_lines = [line.strip() for line in open(fresh_log)
                   if line.startswith("fresh-machine.sh: scripts/") and " ended with exit code " in line]
    if not fresh_lines:
        sys.exit("figures.sh: %s holds no summary line of scripts/fresh-machine.sh "
                 "(\"fresh-machine.sh: scripts/... ended with exit code ...\")" % fresh_log)
    summary = re.compile(
        r"^fresh-machine\.sh: scripts/(?P<command>[a-z]+)\.sh as \S+ \((?P<user>[a-z-]+)\) ended "
        r"with exit code (?P<status>\d+) after (?P<min>\d+) min (?P<s>\d+) s; the root grew "
        r"from \d+ MB to \d+ MB \(\+(?P<grew>-?\d+) MB: build/ (?P<build>\d+) MB, "
        r"/var/cache/apt (?P<apt>\d+) MB\)")
    rows = []
    for line in fresh_lines:
        m = summary.match(line)
        if not m:
            sys.exit("figures.sh: cannot read this line of %s: %s" % (fresh_log, line))
        rows.append(m.groupdict())
    add("")
    add("## A fresh machine")
    add("")
    add("`scripts/fresh-machine.sh` on a new Debian 12 root; disk: how much the root grew.")
    add("")
    add("| command | user mode | exit code | wall time | disk |")
    add("|---|---|---:|---:|---|")
    for r in rows:
        add("| `scripts/{command}.sh` | `{user}` | {status} | {min} min {s} s "
            "| {grew} MB (`build/` {build} MB, apt cache {apt} MB) |".format(
                grew="{:,}".format(int(r["grew"])), build="{:,}".format(int(r["build"])),
                apt="{:,}".format(int(r["apt"])), **dict((k, r[k]) for k in ("command", "user", "status", "min", "s"))))

with open(page, "w") as f:
    f.write("\n".join(lines) + "\n")
if new_fresh_log:
    with open(os.path.join(folder, "fresh-machine.log"), "w") as f:
        f.write("\n".join(fresh_lines) + "\n")
print("figures.sh: wrote %s (runs in %s)" % (page, folder))
EOF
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
  echo "cores=$(nproc)"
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
  scripts/bench-peer.sh "${peer_args[@]}" --out "$out/peer" >&2
fi
echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/machine.env"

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
