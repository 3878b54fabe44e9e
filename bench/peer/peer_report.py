"""The real peers' table, JSON and plot, from the runs of scripts/bench-peer.sh.

Usage: /usr/bin/python3 peer_report.py DIR

DIR is the folder bench-peer.sh wrote: plan.json (every run, in the order they
ran), runs/NAME.json (one object a run from kadenzo_peer_bench),
runs/NAME.mangohud.csv (MangoHud's log of a DXVK run it recorded) and
machine.txt. Prints the machine, then one row a core count, layer and mode over
all of its rounds, as docs/figures.md gives them: the rate, the deviation, the
spread of frame times by the program's clock and in MangoHud's view, and the CPU
a frame; how long DXVK's threads and the presenting thread waited on a run queue;
where each mode's frame time went within Present; and where its process CPU went,
by thread name. Writes DIR/peer.json (every run with its figures, the machine
lines) and DIR/peer.png (frame times by mode, of the first round).
"""

import collections
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import plot_pacing  # noqa: E402
from peer_runs import LABELS, read_frame_log  # noqa: E402
from peer_stats import QUEUED_THREADS, median, mode_rows, percentile  # noqa: E402

LAYERS = {"dxvk": "DXVK", "wined3d": "Wine's D3D11"}
COLOURS = {"no cap": "tab:gray", "Kadenzo at 60": "tab:blue",
           "DXVK's limiter at 60": "tab:red", "MangoHud's fps_limit at 60": "tab:green",
           "bench's dxvk-wine at 60": "tab:purple", "sleep-only cap at 60": "tab:orange"}


def figures(run):
    # The CPU figures span the frames measured and the one before them, over
    # their own time.
    cpu_frames = run["cpu_frames"]
    return {
        "fps": run["frames"] / (run["elapsed_ns"] / 1e9),
        "present_cpu_ms_per_frame": run["presenting_thread_cpu_ns"] / 1e6 / cpu_frames,
        "present_runqueue_ms_per_frame": (run["presenting_thread_runqueue_ns"] / 1e6
                                          / cpu_frames),
        "process_cpu_ms_per_frame": run["process_cpu_ns"] / 1e6 / cpu_frames,
        "process_cpu_ms_per_s": run["process_cpu_ns"] / 1e6 / (run["cpu_span_ns"] / 1e9),
    }


def mangohud_view(run, log_path):
    """MangoHud's frame times (ms) of the run's measured frames, from its log. The log
    has no row for the first Present, which has no frame time yet: row i is Present
    i + 1. The program's frame k ends at Present warmup + 1 + k (after the warm-up and
    the frame that anchors the first frame time), so it is row warmup + k."""
    rows = read_frame_log(log_path).frame_ms
    return rows[run["warmup"]:run["warmup"] + run["frames"]]


def load_runs(folder):
    """The plan's runs, in the order they ran, each with its program's JSON, its
    figures and MangoHud's view, and its CPU over the same round's uncapped run on
    the same layer and cores."""
    with open(os.path.join(folder, "plan.json")) as f:
        plan = json.load(f)
    runs = []
    for entry in plan:
        with open(os.path.join(folder, "runs", entry["name"] + ".json")) as f:
            run = json.load(f)
        run.update((k, entry[k]) for k in ("name", "round", "cores", "allowed_cores", "layer",
                                            "mode"))
        run.update(figures(run))
        log_path = os.path.join(folder, "runs", entry["name"] + ".mangohud.csv")
        if os.path.exists(log_path):
            run["mangohud_frame_ms"] = mangohud_view(run, log_path)
        runs.append(run)
    uncapped = dict(((r["round"], r["cores"], r["layer"]), r) for r in runs
                    if r["mode"] == "none")
    for r in runs:
        base = uncapped.get((r["round"], r["cores"], r["layer"]))
        if base is not None and r is not base:
            for name in ("present_cpu_ms_per_frame", "process_cpu_ms_per_frame"):
                r[name + "_over_none"] = r[name] - base[name]
    return runs


def with_over(value, over):
    return "%.2f" % value + ("" if over is None else " (%+.2f)" % over)


def spread_text(ms):
    return "-" if ms is None else "%.2f / %.2f, sd %.3f" % ms


def print_table(rows):
    print("%5s %-12s %-27s %-13s %-17s %-23s %-23s %-15s %-15s" % (
        "cores", "layer", "mode", "fps", "dev p50/p99/max", "program p1/p99 ms",
        "MangoHud p1/p99 ms", "present CPU", "process CPU"))
    for row in rows:
        low, high = row["fps"]
        fps = "%.2f" % low if "%.2f" % low == "%.2f" % high else "%.2f-%.2f" % (low, high)
        dev = "-" if row["deviation_us"] is None else "%.0f / %.0f / %.0f" % row["deviation_us"]
        print("%5s %-12s %-27s %-13s %-17s %-23s %-23s %-15s %-15s" % (
            row["cores"], LAYERS[row["layer"]], LABELS[row["mode"]], fps, dev,
            spread_text(row["program_ms"]), spread_text(row["mangohud_ms"]),
            with_over(row["present_cpu_ms_per_frame"],
                      row["present_cpu_ms_per_frame_over_none"]),
            with_over(row["process_cpu_ms_per_frame"],
                      row["process_cpu_ms_per_frame_over_none"])))


def print_run_queue(rows):
    print("\nhow long each thread waited, runnable, on a run queue, ms a frame (in brackets"
          " its CPU ms a frame; the median of the rounds), on DXVK:")
    print("%5s %-27s" % ("cores", "mode") + "".join(" %-16s" % n for n in QUEUED_THREADS))
    for row in rows:
        if row["layer"] != "dxvk":
            continue
        cells = "".join(" %-16s" % ("%.2f (%.2f)" % row["threads_ms_per_frame"][name])
                        for name in QUEUED_THREADS)
        print("%5s %-27s%s" % (row["cores"], LABELS[row["mode"]], cells))


PHASES = (("render_ns", "render"), ("before_callback_ns", "to callback"),
          ("in_callback_ns", "in callback"), ("after_callback_ns", "after callback"))


def groups(runs):
    """The runs by core count, layer and mode, in the order they first ran."""
    grouped = collections.OrderedDict()
    for r in runs:
        grouped.setdefault((r["cores"], r["layer"], r["mode"]), []).append(r)
    return grouped.items()


def print_phases(runs):
    print("\nwhere a frame's time went, ms (p1 / median / p99 over every round's frames):"
          " the render; from its end to the first Present callback; the callbacks (the cap's"
          " wait); from the last callback to Present's return (the D3D11 layer's Present)")
    print("%5s %-12s %-27s" % ("cores", "layer", "mode")
          + "".join(" %22s" % name for _, name in PHASES))
    for (cores, layer, mode), chosen in groups(runs):
        chosen = [r for r in chosen if PHASES[0][0] in r]
        if not chosen:
            continue
        cells = []
        for key, _ in PHASES:
            values = sorted(v / 1e6 for r in chosen for v in r[key])
            cells.append("%6.2f /%6.2f /%6.2f" % (percentile(values, 1), percentile(values, 50),
                                                 percentile(values, 99)))
        print("%5s %-12s %-27s" % (cores, LAYERS[layer], LABELS[mode])
              + "".join(" %22s" % c for c in cells))


def print_thread_cpu(runs):
    print("\nwhere the process CPU went, ms a second by Linux thread name (median of the"
          " rounds; threads that ended within a run are in 'ended'):")
    for (cores, layer, mode), chosen in groups(runs):
        per_name = collections.defaultdict(list)
        for r in chosen:
            seconds = r["cpu_span_ns"] / 1e9
            by_name = collections.Counter()
            for t in r["threads"]:
                by_name["(presenting)" if t["presenting"] else t["name"]] += t["cpu_ns"]
            by_name["ended"] = max(0, r["process_cpu_ns"] - sum(by_name.values()))
            for name, ns in by_name.items():
                per_name[name].append(ns / 1e6 / seconds)
        medians = sorted(((median(v), name) for name, v in per_name.items()), reverse=True)
        shown = ", ".join("%s %.0f" % (name, ms) for ms, name in medians if ms >= 5)
        print("  %5s %-12s %-27s %s" % (cores, LAYERS[layer], LABELS[mode], shown))


def draw(runs, folder):
    """Round 1's frame times: DXVK at each core count, Wine's own D3D11 at the most."""
    first = [r for r in runs if r["round"] == 1]
    most = max(r["cores"] for r in first)
    columns = []
    for layer in LAYERS:
        for cores in sorted(set(r["cores"] for r in first)):
            if layer == "wined3d" and cores != most:
                continue
            column = [dict(r, label=LABELS[r["mode"]]) for r in first
                      if r["layer"] == layer and r["cores"] == cores]
            if column:
                columns.append(("%s, %d cores, 60 fps" % (LAYERS[layer], cores),
                                column[0]["interval_ns"], column))
    plot_pacing.draw(columns, "Kadenzo, DXVK's and MangoHud's limiters under Wine, round 1,"
                     " render %.1f ms" % runs[0]["render_ms"],
                     os.path.join(folder, "peer.png"), COLOURS)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    folder = argv[1]
    runs = load_runs(folder)
    with open(os.path.join(folder, "machine.txt")) as f:
        machine = [line.rstrip("\n") for line in f]
    print("\n".join(machine))
    print("%d frames a run after %d warm-up, %.1f ms render a frame, Present(0, 0); over"
          " every round's frames: fps the rounds' range; deviation |frame time - 16.667 ms|"
          " in us; spread p1 / p99 and sd of frame times in ms, by the program's clock (one"
          " Present's return to the next) and in MangoHud's log of the same frames (where"
          " DXVK presents to Vulkan; it does not see Wine's own D3D11, which draws with"
          " OpenGL); CPU ms a frame, the median of the rounds, (+x) over the same round's"
          " uncapped run on the same layer and cores\n"
          % (runs[0]["frames"], runs[0]["warmup"], runs[0]["render_ms"]))
    rows = mode_rows(runs)
    print_table(rows)
    print_run_queue(rows)
    print_phases(runs)
    print_thread_cpu(runs)

    with open(os.path.join(folder, "peer.json"), "w") as f:
        json.dump({"machine": machine, "runs": runs}, f, indent=1)
    draw(runs, folder)
    print("\nwrote %s and %s" % (os.path.join(folder, "peer.json"),
                                 os.path.join(folder, "peer.png")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
