"""The figures the real peer's report and the figures page both give, from a run's
frame times: nearest-rank percentiles as the pacing benchmark's
(bench/frame_stats.h), the spread of frame times, the median of the rounds, and
the table's rows, one a core count, layer and mode. Plain Python, so that a reader
of the runs needs nothing else."""


def percentile(sorted_values, p):
    """Nearest rank: the smallest value with at least p % of the values at or below it."""
    if not sorted_values:
        return 0.0
    rank = max(1, int(-(-p * len(sorted_values) // 100)))
    return sorted_values[min(rank, len(sorted_values)) - 1]


def spread(frame_ns):
    """p1, p99 and the standard deviation of frame times, in ms."""
    ms = sorted(f / 1e6 for f in frame_ns)
    mean = sum(ms) / len(ms)
    sd = (sum((f - mean) ** 2 for f in ms) / len(ms)) ** 0.5
    return percentile(ms, 1), percentile(ms, 99), sd


def median(values):
    """The middle value; of an even count, the lower of the two."""
    values = sorted(values)
    return values[(len(values) - 1) // 2]


# The threads whose wait on a run queue the report gives: DXVK 2.6's, by the names
# Linux shows for them under Wine, and the program's presenting thread.
QUEUED_THREADS = ("dxvk-queue", "dxvk-submit", "dxvk-cs", "(presenting)")


def thread_ms_per_frame(run, field):
    """{name of QUEUED_THREADS: the run's field (cpu_ns or runqueue_ns) summed over its
    threads of that name, ms a frame of its CPU span}."""
    totals = dict((name, 0) for name in QUEUED_THREADS)
    for t in run["threads"]:
        name = "(presenting)" if t["presenting"] else t["name"]
        if name in totals:
            totals[name] += t[field]
    return dict((name, ns / 1e6 / run["cpu_frames"]) for name, ns in totals.items())


def mode_rows(runs):
    """One row a core count, layer and mode, in the order the runs came, over all of
    its rounds: frames pooled for the rate's range, the deviation from the interval
    and the spread (the program's, and MangoHud's view where it recorded); CPU and
    run-queue figures as the median of the rounds. A run is a dict of peer.json."""
    keys = []
    for r in runs:
        key = (r.get("cores"), r["layer"], r["mode"])
        if key not in keys:
            keys.append(key)
    rows = []
    for key in keys:
        same = [r for r in runs if (r.get("cores"), r["layer"], r["mode"]) == key]
        frame_ns = [f for r in same for f in r["frame_ns"]]
        interval_ns = same[0]["interval_ns"]
        deviation_us = sorted(abs(f - interval_ns) / 1e3 for f in frame_ns)
        mangohud_ms = [f for r in same for f in r.get("mangohud_frame_ms") or []]
        row = {"cores": key[0], "layer": key[1], "mode": key[2], "rounds": len(same),
               "frames": len(frame_ns), "fps": (min(r["fps"] for r in same),
                                                max(r["fps"] for r in same)),
               "deviation_us": None if key[2] == "none" else (
                   percentile(deviation_us, 50), percentile(deviation_us, 99),
                   deviation_us[-1]),
               "program_ms": spread(frame_ns),
               "mangohud_ms": spread([f * 1e6 for f in mangohud_ms]) if mangohud_ms else None}
        for name in ("present_cpu_ms_per_frame", "process_cpu_ms_per_frame"):
            row[name] = median([r[name] for r in same])
            over = [r[name + "_over_none"] for r in same if name + "_over_none" in r]
            row[name + "_over_none"] = median(over) if over else None
        per_thread = [(thread_ms_per_frame(r, "runqueue_ns"), thread_ms_per_frame(r, "cpu_ns"))
                      for r in same]
        row["threads_ms_per_frame"] = dict(
            (name, (median([q[name] for q, _ in per_thread]),
                    median([c[name] for _, c in per_thread]))) for name in QUEUED_THREADS)
        rows.append(row)
    return rows
