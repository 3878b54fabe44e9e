"""Writes the figures page (docs/figures.md) from the runs of scripts/figures.sh.

Usage: /usr/bin/python3 bench/figures_page.py DIR PAGE [FRESH_LOG]

DIR holds machine.env (the header's facts, NAME=VALUE a line), micro.json,
pacing-{tick,nanosleep,wine}.json and, from --peer, peer/peer.json; from
--try-script, try-script.txt ("MODE first|later MS" a line). The page's
fresh-machine table comes from FRESH_LOG, the output of scripts/fresh-machine.sh
runs, or else DIR/fresh-machine.log, or else the runs kept beside PAGE
(PAGE's name with -fresh-machine.json for .md): an hour-long run is not made
again for every page. A table from a log is kept in both places once the page is
written, so that a later page, from DIR or from another run, shows it again.
Exits with a message naming the log when it holds no summary line it can read,
writing nothing.
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer"))
from peer_stats import QUEUED_THREADS, mode_rows, percentile  # noqa: E402

PACING = [("pacing-tick.json", "Linux, `tick`"), ("pacing-nanosleep.json", "Linux, `nanosleep`"),
          ("pacing-wine.json", "under Wine")]
PEER_COLUMNS = "benchmarks.md#the-real-peer-dxvks-own-limiter"
# fresh-machine.sh's last line for each run; the rest of its output is the run's.
FRESH_SUMMARY = re.compile(
    r"^fresh-machine\.sh: scripts/(?P<command>[a-z]+)\.sh as \S+ \((?P<user>[a-z-]+)\) ended "
    r"with exit code (?P<status>\d+) after (?P<min>\d+) min (?P<s>\d+) s; the root grew "
    r"from \d+ MB to \d+ MB \(\+(?P<grew>-?\d+) MB: build/ (?P<build>\d+) MB, "
    r"/var/cache/apt (?P<apt>\d+) MB\)")


def number(value, digits):
    return "n/a" if value is None else "{:,.{}f}".format(value, digits)


def header(add, machine):
    dirty = (", with uncommitted changes" if machine["changes"] == "yes"
             else ", no uncommitted changes")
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


def micro_section(add, folder):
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
                                                   number(b["cpu_time"], 1),
                                                   unit=b["time_unit"]))


def pacing_section(add, folder):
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


def cores_cell(row, runs):
    same = [r for r in runs if r.get("cores") == row["cores"]]
    if row["cores"] is None or same[0].get("allowed_cores") == row["cores"]:
        return "all" if row["cores"] is None else "all ({})".format(row["cores"])
    return str(row["cores"])


# The caps a player picks between on DXVK; the other rows (the pacing benchmark's
# model, Wine's own D3D11) are given at all cores only, and bench-peer.sh's own
# report has every row.
PLAYERS_MODES = ("none", "kadenzo", "limiter", "mangohud")


def on_all_cores(row, runs):
    return cores_cell(row, runs).startswith("all")


def with_over(value, over):
    return number(value, 2) + ("" if over is None else " ({:+,.2f})".format(over))


def spread_cell(ms):
    return "–" if ms is None else "{:.2f} / {:.2f}, sd {:.3f}".format(*ms)


def peer_section(add, folder):
    peer = json.load(open(os.path.join(folder, "peer", "peer.json")))
    runs = peer["runs"]
    rows = mode_rows(runs)
    add("")
    add("## The real peer under Wine (`scripts/bench-peer.sh`)")
    add("")
    add("Rounds: {}; {} frames a mode after {} warm-up, {} ms render a frame, target 60 fps; "
        "each run on the cores given, the rest of the machine's left to others. Over all "
        "rounds' frames; fps: the rounds' range; CPU: their median, in brackets over the "
        "uncapped run; MangoHud's view: the same frames in MangoHud's log, which Wine's own "
        "D3D11 (OpenGL) does not reach. On fewer cores, the caps on DXVK only "
        "([the columns]({})).".format(
            max(r["round"] for r in runs), runs[0]["frames"], runs[0]["warmup"],
            number(runs[0]["render_ms"], 1), PEER_COLUMNS))
    add("")
    add("| cores | layer | mode | fps | deviation p50 / p99 / max µs | spread ms "
        "| MangoHud's view ms | presenting thread CPU ms a frame | process CPU ms a frame |")
    add("|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        if not on_all_cores(row, runs) and not (row["layer"] == "dxvk"
                                                and row["mode"] in PLAYERS_MODES):
            continue
        low, high = row["fps"]
        fps = (number(low, 2) if number(low, 2) == number(high, 2)
               else "{}–{}".format(number(low, 2), number(high, 2)))
        add("| {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
            cores_cell(row, runs), row["layer"], row["mode"], fps,
            "–" if row["deviation_us"] is None else "{:.0f} / {:.0f} / {:.0f}".format(
                *row["deviation_us"]),
            spread_cell(row["program_ms"]), spread_cell(row["mangohud_ms"]),
            with_over(row["present_cpu_ms_per_frame"], row["present_cpu_ms_per_frame_over_none"]),
            with_over(row["process_cpu_ms_per_frame"],
                      row["process_cpu_ms_per_frame_over_none"])))
    # Where the cores are shared: on 4 and more, every wait rounds to 0.00 ms.
    dxvk = [row for row in rows if row["layer"] == "dxvk" and row["mode"] in PLAYERS_MODES
            and not on_all_cores(row, runs) and row["cores"] <= 2]
    if dxvk:
        add("")
        add("How long each thread waited, runnable, on a run queue on DXVK with 1 or 2 "
            "cores, ms a frame (its CPU ms a frame in brackets), the median of the rounds.")
        add("")
        add("| cores | mode | " + " | ".join(
            "presenting thread" if n == "(presenting)" else "`%s`" % n
            for n in QUEUED_THREADS) + " |")
        add("|---|---|" + "---|" * len(QUEUED_THREADS))
        for row in dxvk:
            add("| {} | {} | {} |".format(cores_cell(row, runs), row["mode"], " | ".join(
                "{:.2f} ({:.2f})".format(*row["threads_ms_per_frame"][n])
                for n in QUEUED_THREADS)))
    phases_section(add, runs)
    versions = [line.split(":", 1)[1].strip() for line in peer["machine"]
                if line.startswith(("DXVK:", "MangoHud:"))]
    if versions:
        add("")
        add("Versions: " + "; ".join(versions) + ".")


def phases_section(add, runs):
    phases = (("render_ns", "render"), ("before_callback_ns", "to the callback"),
              ("in_callback_ns", "in the callback"), ("after_callback_ns", "after it"))
    most = max(r.get("cores") or 0 for r in runs)
    timed = [r for r in runs if phases[0][0] in r and (r.get("cores") or 0) == most]
    if not timed:
        return
    add("")
    add("Where a frame's time goes on the most cores, ms p50 / p99: the render, Present up "
        "to the callback, in the callback (the cap's wait), and after it.")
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
            cells.append("{:.2f} / {:.2f}".format(percentile(values, 50),
                                                  percentile(values, 99)))
        add("| {} | {} | {} |".format(r["layer"], r["mode"], " | ".join(cells)))


def kept_path(page):
    return os.path.splitext(page)[0] + "-fresh-machine.json"


def fresh_runs(folder, page, new_log, machine):
    """The fresh-machine runs for the page, as {"commit", "date", "runs", "kept"}, or
    None; "kept" says they come from beside the page, not from this page's run."""
    log = new_log or os.path.join(folder, "fresh-machine.log")
    if not os.path.exists(log):
        if os.path.exists(kept_path(page)):
            kept = json.load(open(kept_path(page)))
            kept["kept"] = True
            return kept
        return None
    lines = [line.strip() for line in open(log)
             if line.startswith("fresh-machine.sh: scripts/") and " ended with exit code " in line]
    if not lines:
        sys.exit("figures.sh: %s holds no summary line of scripts/fresh-machine.sh "
                 "(\"fresh-machine.sh: scripts/... ended with exit code ...\")" % log)
    runs = []
    for line in lines:
        m = FRESH_SUMMARY.match(line)
        if not m:
            sys.exit("figures.sh: cannot read this line of %s: %s" % (log, line))
        runs.append(m.groupdict())
    return {"commit": machine["commit"], "date": machine["date"], "runs": runs,
            "lines": lines, "kept": False}


TRY_MODES = (("default", "the game's line (default)"), ("--windows", "`--windows`"),
             ("--python3", "`--python3`"))


def try_section(add, folder):
    path = os.path.join(folder, "try-script.txt")
    if not os.path.exists(path):
        return
    ms = {}
    for line in open(path):
        mode, call, value = line.split()
        ms[mode, call] = int(value)
    add("")
    add("## Trying a script")
    add("")
    add("`scripts/try-script.sh` on a two-line script in a fresh clone, the packages "
        "installed: its first call in each mode, in this order, fetches and builds what that "
        "line needs; the later call reuses it.")
    add("")
    add("| mode | first call | later call |")
    add("|---|---:|---:|")
    for mode, title in TRY_MODES:
        if (mode, "first") in ms:
            add("| {} | {:.1f} s | {:.1f} s |".format(title, ms[mode, "first"] / 1e3,
                                                      ms[mode, "later"] / 1e3))


def fresh_section(add, fresh):
    add("")
    add("## A fresh machine")
    add("")
    made = (" at commit {} ({}), kept from an earlier page".format(fresh["commit"],
                                                                  fresh["date"])
            if fresh["kept"] else "")
    add("`scripts/fresh-machine.sh` on a new Debian 12 root{}; disk: how much the root "
        "grew.".format(made))
    add("")
    add("| command | user mode | exit code | wall time | disk |")
    add("|---|---|---:|---:|---|")
    for r in fresh["runs"]:
        add("| `scripts/{command}.sh` | `{user}` | {status} | {min} min {s} s "
            "| {grew} MB (`build/` {build} MB, apt cache {apt} MB) |".format(
                grew="{:,}".format(int(r["grew"])), build="{:,}".format(int(r["build"])),
                apt="{:,}".format(int(r["apt"])),
                **dict((k, r[k]) for k in ("command", "user", "status", "min", "s"))))


# The README's row of the cost and precision at 60 fps, found by its first cell and
# written again with every page of the tree's own docs/figures.md, so that its two
# figures are this page's.
README_COST_CELL = "| what the cap costs at 60 fps, and how precise it is |"


def readme_cost_row(folder):
    """The README's cost row from DIR's runs, or None without a peer run."""
    peer_json = os.path.join(folder, "peer", "peer.json")
    if not os.path.exists(peer_json):
        return None
    tick = [o for o in json.load(open(os.path.join(folder, "pacing-tick.json")))
            if o["method"] == "kadenzo" and o["fps"] == 60][0]
    runs = json.load(open(peer_json))["runs"]
    everywhere = [row for row in mode_rows(runs) if row["layer"] == "dxvk" and (
        row["cores"] is None or row["cores"] == runs[0].get("allowed_cores"))]
    peer = dict((row["mode"], row) for row in everywhere)
    return (README_COST_CELL + " the cap's own release, on the simulated host's model of "
            "Windows' timer: error p50 / p99 {} / {} µs, the wait uses {} % of a core; a frame "
            "under DXVK, timed at Present's return (DXVK's own work included): frame time sd "
            "{:.3f} ms and {:+.2f} ms of process CPU over uncapped, against {:.3f} ms and "
            "{:+.2f} ms with DXVK's limiter | [figures.md](docs/figures.md#pacing-benchmark), "
            "[peers](docs/figures.md#the-real-peer-under-wine-scriptsbench-peersh) |".format(
                number(tick["err_us_p50"], 1), number(tick["err_us_p99"], 1),
                number(tick["wait_cpu_share"] * 100, 0),
                peer["kadenzo"]["program_ms"][2], peer["kadenzo"]["process_cpu_ms_per_frame_over_none"],
                peer["limiter"]["program_ms"][2], peer["limiter"]["process_cpu_ms_per_frame_over_none"]))


def write_readme_row(page, row):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if row is None or os.path.abspath(page) != os.path.join(root, "docs", "figures.md"):
        return
    readme = os.path.join(root, "README.md")
    lines = open(readme).read().split("\n")
    at = [i for i, line in enumerate(lines) if line.startswith(README_COST_CELL)]
    if len(at) != 1:
        sys.exit("figures.sh: README.md has no single row starting %s" % README_COST_CELL)
    lines[at[0]] = row
    with open(readme, "w") as f:
        f.write("\n".join(lines))


def main(argv):
    folder, page = argv[1], argv[2]
    new_log = argv[3] if len(argv) > 3 else ""
    machine = dict(line.rstrip("\n").split("=", 1)
                   for line in open(os.path.join(folder, "machine.env")))
    lines = []
    add = lines.append
    header(add, machine)
    micro_section(add, folder)
    pacing_section(add, folder)
    if os.path.exists(os.path.join(folder, "peer", "peer.json")):
        peer_section(add, folder)
    try_section(add, folder)
    fresh = fresh_runs(folder, page, new_log, machine)
    if fresh:
        fresh_section(add, fresh)

    with open(page, "w") as f:
        f.write("\n".join(lines) + "\n")
    if fresh and not fresh["kept"]:
        if new_log:
            with open(os.path.join(folder, "fresh-machine.log"), "w") as f:
                f.write("\n".join(fresh["lines"]) + "\n")
        with open(kept_path(page), "w") as f:
            json.dump(dict((k, fresh[k]) for k in ("commit", "date", "runs")), f, indent=1)
            f.write("\n")
    write_readme_row(page, readme_cost_row(folder))
    print("figures.sh: wrote %s (runs in %s)" % (page, folder))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
