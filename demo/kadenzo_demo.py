#!/usr/bin/env python3
"""Kadenzo demo: a simulated game loop, capped from Python.

A presenting thread plays the game: it "renders" (busy work for --render-ms) and
then presents through the simulated hooks library, which runs Kadenzo's callback
inside the Present, exactly where the game's hooks library runs it. The main
thread plays the host's Python scripts: it owns a Kadenzo_Instance and switches
the cap, just as a mod script would.

Four phases of --seconds each:
  off        cap off: the loop runs as fast as it renders
  on         cap on at --fps
  change     target changed to --fps2 while the loop runs
  off-again  cap off again

A frame time is the time between two successive returns from Present, taken on
the presenting thread, which is what a player sees. A phase is measured from the
first Present that returns after its switch has taken effect; the frame that
straddles the switch is left out.

Runs under Python 3 and under the game's Python 2.7, which has no nanosecond or
per-thread CPU clock: there the frames are timed by the simulated host wrapper's
monotonic clock, and the CPU share and the waits for a CPU read "?".
"""

import argparse
import array
import hashlib
import json
import math
import os
import sys
import threading
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.dirname(_HERE)


def _import_modules():
    """Imports Kadenzo and the simulated host's wrapper, with a hint on failure."""
    sys.path.append(os.path.join(_ROOT, "python"))
    try:
        import Kadenzo
        import kadenzo_sim
    except ImportError as error:
        sys.exit("kadenzo_demo: %s\nBuild first and put the module on the path, e.g. "
                 "scripts/demo.sh, or PYTHONPATH=build/linux/bin:python" % error)
    return Kadenzo, kadenzo_sim


# A game's render thread holds no interpreter lock. A Python busy loop would hold
# it nearly all the time, and since the lock also changes hands at every Present,
# the waiting control thread would never ask for it and could starve for seconds.
# Hashing a block of this size runs in native code with the lock released, so
# the "render" burns CPU as a game's would and leaves the lock free.
_RENDER_BLOCK = b"\0" * 8192


def _busy_until(deadline_ns, now_ns):
    burn = hashlib.sha256().update
    while now_ns() < deadline_ns:
        burn(_RENDER_BLOCK)


def _clocks(kadenzo_sim):
    """(monotonic ns, the calling thread's CPU ns or None): Python 3.7's clocks,
    or on older lines the wrapper's monotonic clock and no CPU clock."""
    now_ns = getattr(time, "perf_counter_ns", None)
    if now_ns is None:
        monotonic = kadenzo_sim.monotonic

        def now_ns():
            return int(monotonic() * 1e9)
    return now_ns, getattr(time, "thread_time_ns", None)


class Recorder(object):
    """What the presenting thread records per frame, appended without allocating
    objects the garbage collector tracks, so that collections do not land in the
    measured frames."""

    # Doubles: exact for nanosecond counts below 2**53 (104 days), and an array
    # type that Python 2.7 has too.
    def __init__(self):
        self.returned_ns = array.array("d")  # monotonic ns after Present returned
        self.cpu_ns = array.array("d")       # CPU ns of the presenting thread, if known
        self.callbacks = array.array("b")    # callbacks that ran inside that Present

    def complete(self):
        """How many frames have every field written: frames 0..complete()-1 can be
        read. The presenting thread appends a frame's fields one after another
        with no lock, so a reader may come between two of the appends; the field
        it appends last counts only frames whose other fields are already there."""
        return len(self.callbacks)


def present_loop(host, render_ns, recorder, stop, now_ns, cpu_ns):
    returned, cpu, callbacks = recorder.returned_ns, recorder.cpu_ns, recorder.callbacks
    present = host.present
    while not stop.is_set():
        _busy_until(now_ns() + render_ns, now_ns)
        ran = present()  # the GIL is released for the whole Present
        returned.append(now_ns())
        if cpu_ns is not None:
            cpu.append(cpu_ns())
        # Last: this append makes the frame count as written (Recorder.complete).
        callbacks.append(min(ran, 127))


def percentile(sorted_values, fraction):
    """Nearest-rank percentile of an ascending, non-empty list."""
    rank = int(math.ceil(fraction * len(sorted_values)))
    return sorted_values[min(max(rank, 1), len(sorted_values)) - 1]


def frame_stats(recorder, first, last):
    """Statistics of the frames whose Present returned at indices first+1..last-1,
    each timed from the return before it; `last` is at most recorder.complete().
    None when fewer than two returns."""
    if last - first < 2:
        return None
    times = recorder.returned_ns[first:last]
    frame_ms = [(b - a) / 1e6 for a, b in zip(times, times[1:])]
    ordered = sorted(frame_ms)
    wall_ns = times[-1] - times[0]
    cpu = recorder.cpu_ns
    cpu_percent = 100.0 * (cpu[last - 1] - cpu[first]) / wall_ns if cpu else None
    return {
        "frames": len(frame_ms),
        "achieved_fps": len(frame_ms) * 1e9 / wall_ns,
        "frame_ms_mean": wall_ns / 1e6 / len(frame_ms),
        "frame_ms_p50": percentile(ordered, 0.50),
        "frame_ms_p99": percentile(ordered, 0.99),
        "frame_ms_max": ordered[-1],
        "cpu_percent": cpu_percent,
    }


def effective_start(recorder, switched_ns, capped, begin):
    """Index of the first return at or after `switched_ns` whose Present ran the
    callback (capped) or ran none (uncapped); None if there is none yet."""
    returned, callbacks = recorder.returned_ns, recorder.callbacks
    for i in range(begin, recorder.complete()):
        if returned[i] >= switched_ns and (callbacks[i] > 0) == capped:
            return i
    return None


def cpu_wait_ns(native_id):
    """How long the thread has so far been ready to run but waited for a CPU, in
    ns (Linux schedstat: preempted, or woken from a delay with every CPU busy);
    None where that is not known, as for a thread whose id is None. A frame that
    waits for a CPU is late whatever the cap does, so the demo reports this next
    to the figures."""
    if native_id is None:
        return None
    try:
        with open("/proc/self/task/%d/schedstat" % native_id) as schedstat:
            return int(schedstat.read().split()[1])
    except (OSError, ValueError, IndexError):
        return None


def format_line(phase, target, stats, cpu_wait_ms):
    target_text = "%d" % target if target else "off"
    cpu_percent = stats["cpu_percent"]
    return ("%-9s target %4s  fps %8.2f  frame ms p50 %7.3f  p99 %7.3f  max %7.3f  "
            "cpu %6s  waited for cpu %s ms" %
            (phase, target_text, stats["achieved_fps"], stats["frame_ms_p50"],
             stats["frame_ms_p99"], stats["frame_ms_max"],
             "?" if cpu_percent is None else "%.1f%%" % cpu_percent,
             "?" if cpu_wait_ms is None else "%.1f" % cpu_wait_ms))


def run_phase(recorder, phase, target, capped, switched_ns, seconds, begin, cpu_wait, report):
    """Waits out one phase, reporting once a second; returns (start, end) indices
    and how long in ms the presenting thread waited for a CPU during the phase."""
    start = None
    second_start = None
    phase_wait = second_wait = cpu_wait()
    for _ in range(seconds):
        time.sleep(1.0)
        if start is None:
            start = effective_start(recorder, switched_ns, capped, begin)
            second_start = start
        if start is None:
            continue
        now = recorder.complete()
        stats = frame_stats(recorder, second_start, now)
        if stats:
            waited = cpu_wait()
            report(format_line(phase, target, stats, _ms_between(second_wait, waited)))
            second_wait = waited
            # The next second's first frame is timed from this second's last return.
            second_start = now - 1
    end = recorder.complete()
    if start is None:
        start = effective_start(recorder, switched_ns, capped, begin)
    return (start if start is not None else end), end, _ms_between(phase_wait, cpu_wait())


def _ms_between(earlier_ns, later_ns):
    return None if later_ns is None or earlier_ns is None else (later_ns - earlier_ns) / 1e6


def plot(path, recorder, phases, render_ms):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    returned = recorder.returned_ns
    t0 = returned[0]
    figure, axes = plt.subplots(figsize=(11, 5))
    colours = ["tab:gray", "tab:blue", "tab:green", "tab:orange"]
    top = 0.0
    for (name, target, start, end, stats), colour in zip(phases, colours):
        if stats is None:
            continue
        x = [(returned[i] - t0) / 1e9 for i in range(start + 1, end)]
        y = [(returned[i] - returned[i - 1]) / 1e6 for i in range(start + 1, end)]
        label = "%s (%s): p50 %.3f, p99 %.3f ms" % (
            name, "%d fps" % target if target else "uncapped",
            stats["frame_ms_p50"], stats["frame_ms_p99"])
        axes.plot(x, y, ".", markersize=2, color=colour, label=label)
        if target:
            axes.hlines(1e3 / target, x[0], x[-1], colors="black", linestyles="dashed",
                        linewidth=0.8)
        top = max(top, stats["frame_ms_p99"])
    axes.set_ylim(0, top * 1.6)
    axes.set_xlabel("time (s)")
    axes.set_ylabel("frame time (ms)")
    axes.set_title("Kadenzo demo: frame times, render %.1f ms per frame "
                   "(dashed: target interval; points above the top are cut off)" % render_ms,
                   fontsize=10)
    axes.legend(loc="upper right", markerscale=5, fontsize=9)
    axes.grid(True, alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Simulated game loop capped by Kadenzo from Python: "
                    "cap off, on at --fps, changed to --fps2, off again.")
    parser.add_argument("--fps", type=int, default=60, help="target of the 'on' phase (60)")
    parser.add_argument("--fps2", type=int, default=None,
                        help="target of the 'change' phase (144, or 60 when --fps is 144 or more)")
    parser.add_argument("--seconds", type=int, default=5, help="length of each phase (5)")
    parser.add_argument("--render-ms", type=float, default=4.0,
                        help="busy work per frame before Present, in ms (4.0)")
    parser.add_argument("--json", action="store_true",
                        help="one JSON object per phase on stdout; the per-second lines "
                             "go to stderr")
    parser.add_argument("--plot", metavar="FILE.png", help="save a frame-time plot of all phases")
    args = parser.parse_args(argv)
    if args.fps2 is None:
        args.fps2 = 60 if args.fps >= 144 else 144
    for name in ("fps", "fps2"):
        if not 1 <= getattr(args, name) <= 100000:
            parser.error("--%s must be between 1 and 100000" % name)
    if args.seconds < 1:
        parser.error("--seconds must be at least 1")
    if not 0 <= args.render_ms <= 1000:
        parser.error("--render-ms must be between 0 and 1000")
    return args


def main(argv=None):
    args = parse_args(argv)
    Kadenzo, kadenzo_sim = _import_modules()
    host = kadenzo_sim.SimHost()
    now_ns, cpu_ns = _clocks(kadenzo_sim)
    out = sys.stdout
    report_stream = sys.stderr if args.json else sys.stdout

    def report(line):
        report_stream.write(line + "\n")
        report_stream.flush()

    for target in (args.fps, args.fps2):
        if 1000.0 / target <= args.render_ms:
            report("note: %d fps leaves no time to wait after %.1f ms of rendering; "
                   "the cap cannot bind" % (target, args.render_ms))

    recorder = Recorder()
    stop = threading.Event()
    presenter = threading.Thread(target=present_loop, name="present",
                                 args=(host, int(args.render_ms * 1e6), recorder, stop,
                                       now_ns, cpu_ns))

    cap = Kadenzo.Kadenzo_Instance()
    counts_before = host.counts()
    # name, target (0 = uncapped), whether the callback runs, the switch
    schedule = [
        ("off", 0, False, None),
        ("on", args.fps, True, lambda: (cap.set_target_fps(args.fps), cap.set_hook_status(True))),
        ("change", args.fps2, True, lambda: cap.set_target_fps(args.fps2)),
        ("off-again", 0, False, lambda: cap.set_hook_status(False)),
    ]
    phases = []
    begin = 0
    presenter.start()
    # The thread's id for the kernel is Python 3.8+.
    cpu_wait = lambda: cpu_wait_ns(getattr(presenter, "native_id", None))  # noqa: E731
    try:
        for name, target, capped, switch in schedule:
            if switch is not None:
                switch()
            switched_ns = now_ns()
            start, end, phase_cpu_wait_ms = run_phase(recorder, name, target, capped,
                                                      switched_ns, args.seconds, begin,
                                                      cpu_wait, report)
            stats = frame_stats(recorder, start, end)
            phases.append((name, target, start, end, stats))
            begin = end
            if args.json:
                record = {"phase": name, "target_fps": target, "render_ms": args.render_ms}
                record.update(stats or {"frames": 0})
                record["cpu_wait_ms"] = phase_cpu_wait_ms
                out.write(json.dumps(record, sort_keys=False) + "\n")
                out.flush()
            elif stats:
                report("= %s" % format_line(name, target, stats, phase_cpu_wait_ms))
    finally:
        stop.set()
        presenter.join()
        # Releasing the instance switches the cap off once more, as a script's
        # instance does when its last reference goes. (The switches above still
        # refer to the name, which Python 2.7 does not let a function delete.)
        cap = None

    counts = host.counts()
    delta = dict((k, counts[k] - counts_before[k]) for k in ("register", "unregister",
                                                              "timer_begin", "timer_end"))
    report("host: %d register, %d unregister, %d timer requests, %d releases; "
           "%d callbacks registered now" % (delta["register"], delta["unregister"],
                                            delta["timer_begin"], delta["timer_end"],
                                            host.registered()))
    if args.plot:
        plot(args.plot, recorder, phases, args.render_ms)
        report("plot: %s" % args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
