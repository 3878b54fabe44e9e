"""The real peer's table, JSON and plot, from the runs of scripts/bench-peer.sh.

Usage: /usr/bin/python3 peer_report.py DIR

DIR is the folder bench-peer.sh wrote: runs/ROUND-LAYER-MODE.json, one object per
run from kadenzo_peer_bench, and machine.txt. Prints one table row per run,
rounds in the order they ran; then the spread of frame times and the CPU a frame
by mode (over all its rounds' frames); where each mode's frame time went within
Present; and where each mode's process CPU went, by thread name. Writes DIR/peer.json (every run with its figures, the machine lines) and
DIR/peer.png (frame times by mode, of the first round, in the pacing benchmark's
plot style).
"""

import collections
import glob
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import plot_pacing  # noqa: E402
from peer_stats import median, percentile, spread  # noqa: E402

LAYERS = {"dxvk": "DXVK", "wined3d": "Wine's D3D11"}
MODES = {"none": "no cap", "kadenzo": "Kadenzo at 60", "limiter": "DXVK's limiter at 60",
         "model": "bench's dxvk-wine at 60", "sleep": "sleep-only cap at 60"}
COLOURS = {"no cap": "tab:gray", "Kadenzo at 60": "tab:blue",
           "DXVK's limiter at 60": "tab:red", "bench's dxvk-wine at 60": "tab:purple",
           "sleep-only cap at 60": "tab:orange"}


def figures(run):
    frames = run["frames"]
    seconds = run["elapsed_ns"] / 1e9
    deviation_us = sorted(abs(f - run["interval_ns"]) / 1e3 for f in run["frame_ns"])
    p1, p99, sd = spread(run["frame_ns"])
    # The CPU figures span the frames measured and the one before them, over
    # their own time.
    cpu_frames = run["cpu_frames"]
    return {
        "fps": frames / seconds,
        "deviation_p50_us": percentile(deviation_us, 50),
        "deviation_p99_us": percentile(deviation_us, 99),
        "deviation_max_us": deviation_us[-1],
        "frame_p1_ms": p1,
        "frame_p99_ms": p99,
        "frame_sd_ms": sd,
        "present_cpu_ms_per_frame": run["presenting_thread_cpu_ns"] / 1e6 / cpu_frames,
        "present_runqueue_ms_per_frame": (run["presenting_thread_runqueue_ns"] / 1e6
                                          / cpu_frames),
        "process_cpu_ms_per_frame": run["process_cpu_ns"] / 1e6 / cpu_frames,
        "process_cpu_ms_per_s": run["process_cpu_ns"] / 1e6 / (run["cpu_span_ns"] / 1e9),
    }


PHASES = (("render_ns", "render"), ("before_callback_ns", "to callback"),
          ("in_callback_ns", "in callback"), ("after_callback_ns", "after callback"))


def print_spread(runs):
    print("\nspread of frame times by mode, over every round's frames: ms between Present"
          " returns; CPU ms a frame (median of the rounds): the presenting thread's, the"
          " process's, and how long the presenting thread waited, runnable, for a CPU")
    print("%-13s %-25s %7s %8s %8s %8s %8s %10s %10s %10s" % (
        "layer", "mode", "frames", "p1", "p50", "p99", "sd", "present", "process",
        "run queue"))
    for layer in LAYERS:
        for mode in MODES:
            chosen = [r for r in runs if r["layer"] == layer and r["mode"] == mode]
            if not chosen:
                continue
            frame_ns = [f for r in chosen for f in r["frame_ns"]]
            p1, p99, sd = spread(frame_ns)
            p50 = percentile(sorted(f / 1e6 for f in frame_ns), 50)
            present = median([r["present_cpu_ms_per_frame"] for r in chosen])
            process = median([r["process_cpu_ms_per_frame"] for r in chosen])
            waited = median([r["present_runqueue_ms_per_frame"] for r in chosen])
            print("%-13s %-25s %7d %8.2f %8.2f %8.2f %8.3f %10.2f %10.2f %10.2f" % (
                LAYERS[layer], MODES[mode], len(frame_ns), p1, p50, p99, sd, present, process,
                waited))


def print_phases(runs):
    print("\nwhere a frame's time went, ms (p1 / median / p99 over every round's frames):"
          " the render; from its end to the first Present callback; the callbacks (the cap's"
          " wait); from the last callback to Present's return (the D3D11 layer's Present)")
    print("%-13s %-25s" % ("layer", "mode") + "".join(" %22s" % name for _, name in PHASES))
    for layer in LAYERS:
        for mode in MODES:
            chosen = [r for r in runs if r["layer"] == layer and r["mode"] == mode
                      and PHASES[0][0] in r]
            if not chosen:
                continue
            cells = []
            for key, _ in PHASES:
                values = sorted(v / 1e6 for r in chosen for v in r[key])
                cells.append("%6.2f /%6.2f /%6.2f" % (percentile(values, 1),
                                                     percentile(values, 50),
                                                     percentile(values, 99)))
            print("%-13s %-25s" % (LAYERS[layer], MODES[mode])
                  + "".join(" %22s" % c for c in cells))


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    folder = argv[1]
    runs = []
    for path in glob.glob(os.path.join(folder, "runs", "*.json")):
        round_, layer, mode = os.path.basename(path)[:-len(".json")].split("-", 2)
        with open(path) as f:
            run = json.load(f)
        run.update(round=int(round_), layer=layer, mode=mode, mtime=os.path.getmtime(path))
        run.update(figures(run))
        runs.append(run)
    runs.sort(key=lambda r: r["mtime"])
    uncapped = {(r["round"], r["layer"]): r for r in runs if r["mode"] == "none"}
    for r in runs:
        base = uncapped.get((r["round"], r["layer"]))
        if base is not None and r is not base:
            r["present_cpu_ms_per_frame_over_none"] = (r["present_cpu_ms_per_frame"]
                                                       - base["present_cpu_ms_per_frame"])
            r["process_cpu_ms_per_s_over_none"] = (r["process_cpu_ms_per_s"]
                                                   - base["process_cpu_ms_per_s"])

    with open(os.path.join(folder, "machine.txt")) as f:
        machine = [line.rstrip("\n") for line in f]
    print("\n".join(machine))
    print("%d frames a run after %d warm-up, %.1f ms render a frame, Present(0, 0); deviation"
          " is |frame time - 16.667 ms|, frame time from one Present's return to the next"
          % (runs[0]["frames"], runs[0]["warmup"], runs[0]["render_ms"]))
    print("CPU: presenting thread ms a frame, process ms a second; (+x) over the same"
          " round's uncapped run on the same layer\n")
    header = ("layer", "mode", "rd", "fps", "dev p50 us", "dev p99 us", "dev max us",
              "present CPU ms/frame", "process CPU ms/s")
    print("%-13s %-25s %2s %7s %10s %10s %10s %22s %20s" % header)
    for layer in LAYERS:
        for mode in MODES:
            for r in (r for r in runs if r["layer"] == layer and r["mode"] == mode):
                capped = mode != "none"
                dev = ("%10.0f %10.0f %10.0f" % (r["deviation_p50_us"], r["deviation_p99_us"],
                                                 r["deviation_max_us"])
                       if capped else "%10s %10s %10s" % ("-", "-", "-"))
                over_frame = ("(%+.2f)" % r["present_cpu_ms_per_frame_over_none"]
                              if "present_cpu_ms_per_frame_over_none" in r else "")
                over_s = ("(%+.0f)" % r["process_cpu_ms_per_s_over_none"]
                          if "process_cpu_ms_per_s_over_none" in r else "")
                print("%-13s %-25s %2d %7.2f %s %13.2f %-8s %11.0f %-8s"
                      % (LAYERS[layer], MODES[mode], r["round"], r["fps"], dev,
                         r["present_cpu_ms_per_frame"], over_frame, r["process_cpu_ms_per_s"],
                         over_s))

    print_spread(runs)
    print_phases(runs)

    print("\nwhere the process CPU went, ms a second by Linux thread name (median of the"
          " rounds; threads that ended within a run are in 'ended'):")
    for layer in LAYERS:
        for mode in MODES:
            chosen = [r for r in runs if r["layer"] == layer and r["mode"] == mode]
            if not chosen:
                continue
            per_name = collections.defaultdict(list)
            for r in chosen:
                seconds = r["cpu_span_ns"] / 1e9
                by_name = collections.Counter()
                for t in r["threads"]:
                    by_name["(presenting)" if t["presenting"] else t["name"]] += t["cpu_ns"]
                by_name["ended"] = max(0, r["process_cpu_ns"] - sum(by_name.values()))
                for name, ns in by_name.items():
                    per_name[name].append(ns / 1e6 / seconds)
            medians = sorted(((sorted(v)[(len(v) - 1) // 2], name) for name, v in
                              per_name.items()), reverse=True)
            shown = ", ".join("%s %.0f" % (name, ms) for ms, name in medians if ms >= 5)
            print("  %-13s %-25s %s" % (LAYERS[layer], MODES[mode], shown))

    with open(os.path.join(folder, "peer.json"), "w") as f:
        json.dump({"machine": machine, "runs": runs}, f, indent=1)
    columns = []
    for layer in LAYERS:
        column = [dict(r, label=MODES[r["mode"]]) for r in runs
                  if r["layer"] == layer and r["round"] == 1]
        if column:
            columns.append((LAYERS[layer] + ", 60 fps", column[0]["interval_ns"], column))
    plot_pacing.draw(columns, "Kadenzo and DXVK's limiter under Wine, round 1, render %.1f ms"
                     % runs[0]["render_ms"], os.path.join(folder, "peer.png"), COLOURS)
    print("\nwrote %s and %s" % (os.path.join(folder, "peer.json"),
                                 os.path.join(folder, "peer.png")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
