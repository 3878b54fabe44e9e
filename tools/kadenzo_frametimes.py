#!/usr/bin/env python3
"""Reads a player's own frame-time logs (MangoHud's CSV log, PresentMon's CSV capture) and
gives their frame-time figures. The command line is described in HELP below; as a module:

  read_frame_log(path, process=None) -> FrameLog (.path, .format, .frame_ms, ...)
  log_figures(frame_ms, target_fps=None) -> the figures --json prints for one log

Plain standard library, so that it runs from a clone with Debian's /usr/bin/python3 and
Windows' `py -3`; matplotlib only for --plot.
"""

import argparse
import collections
import csv
import json
import math
import os
import sys

# The percentiles and spread the peer benchmark's report uses (bench/peer/peer_stats.py),
# found from this file's place in the clone.
_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench", "peer")
if os.path.normpath(_PEER) not in (os.path.normpath(p) for p in sys.path):
    sys.path.insert(0, os.path.normpath(_PEER))
from peer_stats import percentile, spread  # noqa: E402

HELP = """\
Reads frame-time logs that a player records with their own tools, MangoHud's CSV log on
Linux and PresentMon's CSV capture on Windows, and prints for each log its frames, fps and
frame time percentiles; with --target-fps N, how far its frames fall from 1/N s.

Layouts, told apart by their header lines, not by the file's name:
  mangohud    MangoHud's log: a line of system-info names beginning with "os" (os,cpu,gpu,
              ...), a line of their values, the header "fps,frametime,...,elapsed", then a
              row a frame, of the one process MangoHud ran in (--process does not apply).
              Frame time: the frametime column, in microseconds. The *_summary.csv that
              MangoHud writes beside the log holds no frames: it is another layout.
  presentmon  PresentMon's capture: a header naming the columns, then a row a presented
              frame, of every process captured. Frame time, in this order of choice:
              MsBetweenPresents; MsBetweenAppStart; the differences of successive
              CPUStartTime (ms) or TimeInSeconds (s) of the process, where the first row
              has none. Only one process's rows count: the Application named by --process
              (compared ignoring case, as Windows names files), else the Application with
              the most rows (on a tie, the one first in the file). A row whose frame-time
              cell is NA is left out; a difference to or from an NA time stamp too.

Figures of a log:
  frames      frame times read, the log's first frame included (read by differences, a
              capture gives one frame fewer than its rows)
  fps         frames / the sum of their frame times
  p1 p50 p99  nearest-rank percentiles of frame time, ms: the smallest frame time with at
              least that share of the frames at or below it
  sd          standard deviation of frame time (of the population), ms
  with --target-fps N:
  deviation   |frame time - 1/N s|, its p50 and p99 in microseconds
  within      the share of frames whose deviation is at most 0.5 ms

Output: a block of text per log read. With --json, one JSON document on stdout instead: a
list holding an object per log read, in the order given, with the fields
  file, format ("mangohud" or "presentmon"), frames, fps,
  frame_ms {p1, p50, p99, sd}, deviation_us {p50, p99}, within_0_5_ms (a fraction, 0 to 1)
where deviation_us and within_0_5_ms are null without --target-fps.
With --plot FILE.png, also draws frame time against frame index, a line per log, in one
PNG (needs matplotlib: on Debian `apt-get install python3-matplotlib`, on Windows
`py -3 -m pip install matplotlib`).

Exit status: 0 when every log was read. 2 when a log could not be: a file that cannot be
read, a layout other than the two above, a damaged row (more or fewer cells than its
header, or a frame-time cell that is not a number), or no frame (of the process); that log
gets one line on stderr naming it, and every other log is still reported. 2 also for a
usage error, and for --plot without matplotlib or a PNG that cannot be written.

Examples:
  python3 tools/kadenzo_frametimes.py ~/mangologs/wine64_2024-05-01_20-00-00.csv --target-fps 60
  py -3 tools\\kadenzo_frametimes.py capture.csv --process TheGame.exe --json
"""

# A frame this close to 1/N s, or closer, counts as on time.
WITHIN_MS = 0.5

# PresentMon's frame-time sources, most direct first: (column, ms per unit, by differences).
PRESENTMON_SOURCES = (
    ("MsBetweenPresents", 1.0, False),
    ("MsBetweenAppStart", 1.0, False),
    ("CPUStartTime", 1.0, True),
    ("TimeInSeconds", 1e3, True),
)
MANGOHUD_FRAMETIME_MS = 1e-3  # frametime is in microseconds


class FrameLogError(ValueError):
    """A log that gives no frame times; str() is one line that names the file."""


class FrameLog(object):
    """One log's frame times: .path as given, .format ("mangohud" or "presentmon"),
    .frame_ms (floats in file order, the first frame kept), .source (the column they come
    from) and .process (PresentMon's Application chosen; None for MangoHud)."""

    def __init__(self, path, layout, frame_ms, source, process=None):
        self.path = path
        self.format = layout
        self.frame_ms = frame_ms
        self.source = source
        self.process = process


def _read_rows(path):
    """The file's non-empty CSV rows as (line number, cells)."""
    try:
        # newline="" lets csv take CRLF and LF line ends alike. PresentMon's encoding of
        # process names is not documented; the columns read here are ASCII either way.
        with open(path, newline="", encoding="utf-8", errors="replace") as f:
            reader = csv.reader(f)
            return [(reader.line_num, row) for row in reader if row]
    except OSError as e:
        raise FrameLogError("%s: cannot read: %s" % (path, e.strerror or e))
    except csv.Error as e:
        raise FrameLogError("%s: not a CSV text file: %s" % (path, e))


def _number(path, line, column, cell, scale):
    try:
        value = float(cell)
    except ValueError:
        value = float("nan")
    if not math.isfinite(value):
        raise FrameLogError("%s: line %d: %s is %r, not a number" % (path, line, column, cell))
    return value * scale


def _check_width(path, line, row, header):
    if len(row) != len(header):
        raise FrameLogError("%s: line %d: %d cells where the header names %d"
                            % (path, line, len(row), len(header)))


def _is_mangohud(rows):
    return len(rows) >= 3 and rows[0][1][0] == "os" and "frametime" in rows[2][1]


def _is_presentmon(rows):
    header = rows[0][1]
    return "Application" in header and any(c in header for c, _, _ in PRESENTMON_SOURCES)


def _mangohud_frames(path, rows):
    header = rows[2][1]
    column = header.index("frametime")
    frame_ms = []
    for line, row in rows[3:]:
        _check_width(path, line, row, header)
        frame_ms.append(_number(path, line, "frametime", row[column], MANGOHUD_FRAMETIME_MS))
    return frame_ms


def _choose_process(path, rows, column, process):
    """The Application whose rows count, as written in the file."""
    counts = collections.OrderedDict()
    for line, row in rows:
        counts[row[column]] = counts.get(row[column], 0) + 1
    if process is None:
        # max() keeps the first of equal counts: the one first in the file.
        return max(counts, key=lambda name: counts[name]) if counts else None
    for name in counts:
        if name.casefold() == process.casefold():
            return name
    present = ", ".join("%s (%d row%s)" % (n, c, "" if c == 1 else "s")
                        for n, c in counts.items()) or "none"
    raise FrameLogError("%s: no row of process %s; applications in it: %s"
                        % (path, process, present))


def _presentmon_frames(path, rows, process):
    header = rows[0][1]
    body = rows[1:]
    for line, row in body:
        _check_width(path, line, row, header)
    app = header.index("Application")
    chosen = _choose_process(path, body, app, process)
    source, scale, by_differences = next(s for s in PRESENTMON_SOURCES if s[0] in header)
    column = header.index(source)
    values = []
    for line, row in body:
        if row[app] != chosen:
            continue
        cell = row[column]
        values.append(None if cell == "NA" else _number(path, line, source, cell, scale))
    if by_differences:
        # A frame lies between two time stamps; where one is missing, so is the frame,
        # rather than counting two frames as one.
        frame_ms = [b - a for a, b in zip(values, values[1:])
                    if a is not None and b is not None]
    else:
        frame_ms = [v for v in values if v is not None]
    return chosen, source, frame_ms


def read_frame_log(path, process=None):
    """Reads one MangoHud or PresentMon log. `process` names the PresentMon Application whose
    frames count (None: the one with the most rows); MangoHud logs ignore it. Raises
    FrameLogError for a file that cannot be read, another layout, a damaged row, or a log
    (or process) without a frame."""
    rows = _read_rows(path)
    if not rows:
        raise FrameLogError("%s: empty, not a MangoHud or PresentMon log" % path)
    if _is_mangohud(rows):
        log = FrameLog(path, "mangohud", _mangohud_frames(path, rows), "frametime")
    elif _is_presentmon(rows):
        chosen, source, frame_ms = _presentmon_frames(path, rows, process)
        log = FrameLog(path, "presentmon", frame_ms, source, chosen)
    else:
        raise FrameLogError("%s: not a MangoHud or PresentMon log (its first line begins %s)"
                            % (path, ",".join(rows[0][1])[:60]))
    if not log.frame_ms:
        of = " of %s" % log.process if log.process else ""
        raise FrameLogError("%s: no frame%s in the %s log" % (path, of, log.format))
    return log


def log_figures(frame_ms, target_fps=None):
    """The figures of a list of frame times (ms): frames, fps, frame_ms {p1, p50, p99, sd},
    and against 1/target_fps s, deviation_us {p50, p99} and within_0_5_ms (both None
    without target_fps). Percentiles are nearest rank; fps is None when the frame times sum
    to zero. Raises ValueError for an empty list."""
    if not frame_ms:
        raise ValueError("no frame times")
    frames = len(frame_ms)
    ordered = sorted(frame_ms)
    total_ms = sum(frame_ms)
    _, _, sd_ms = spread([f * 1e6 for f in frame_ms])
    figures = {
        "frames": frames,
        "fps": frames / (total_ms / 1e3) if total_ms > 0 else None,
        "frame_ms": {"p1": percentile(ordered, 1), "p50": percentile(ordered, 50),
                     "p99": percentile(ordered, 99), "sd": sd_ms},
        "deviation_us": None,
        "within_0_5_ms": None,
    }
    if target_fps is not None:
        interval_ms = 1e3 / target_fps
        deviation_ms = sorted(abs(f - interval_ms) for f in frame_ms)
        figures["deviation_us"] = {"p50": percentile(deviation_ms, 50) * 1e3,
                                   "p99": percentile(deviation_ms, 99) * 1e3}
        figures["within_0_5_ms"] = sum(1 for d in deviation_ms if d <= WITHIN_MS) / frames
    return figures


def _text(log, figures, target_fps):
    what = log.format if log.process is None else "%s, %s" % (log.format, log.process)
    fps = "n/a" if figures["fps"] is None else "%.2f" % figures["fps"]
    ms = figures["frame_ms"]
    lines = ["%s (%s, %s): %d frames, %s fps" % (log.path, what, log.source,
                                                   figures["frames"], fps),
             "  frame time ms: p1 %.3f  p50 %.3f  p99 %.3f  sd %.3f"
             % (ms["p1"], ms["p50"], ms["p99"], ms["sd"])]
    if target_fps is not None:
        dev = figures["deviation_us"]
        lines.append("  against %g fps (%.3f ms): deviation us p50 %.1f  p99 %.1f;"
                     " within 0.5 ms: %.1f %% of frames"
                     % (target_fps, 1e3 / target_fps, dev["p50"], dev["p99"],
                        100.0 * figures["within_0_5_ms"]))
    return "\n".join(lines)


def _plot(logs, target_fps, out_png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(10, 5))
    for log in logs:
        ax.plot(log.frame_ms, lw=0.7, label=os.path.basename(log.path))
    if target_fps is not None:
        ax.axhline(1e3 / target_fps, color="black", lw=0.5, ls="--")
    ax.set_title("frame time by frame")
    ax.set_xlabel("frame")
    ax.set_ylabel("ms")
    ax.legend(fontsize="small")
    fig.tight_layout()
    fig.savefig(out_png, dpi=110)
    plt.close(fig)


def _target_fps(text):
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError("%r is not a frame rate above 0" % text)
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="kadenzo_frametimes.py", description=HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("logs", nargs="+", metavar="LOG", help="MangoHud or PresentMon CSV")
    parser.add_argument("--target-fps", type=_target_fps, metavar="N",
                        help="also give the deviation from 1/N s")
    parser.add_argument("--process", metavar="NAME",
                        help="PresentMon: the Application whose frames count")
    parser.add_argument("--json", action="store_true", help="one JSON list on stdout")
    parser.add_argument("--plot", metavar="FILE.png", help="draw frame time by frame")
    args = parser.parse_args(argv)
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print("kadenzo_frametimes.py: --plot needs matplotlib (Debian: apt-get install "
                  "python3-matplotlib; Windows: py -3 -m pip install matplotlib)",
                  file=sys.stderr)
            return 2
    status = 0
    logs, documents = [], []
    for path in args.logs:
        try:
            log = read_frame_log(path, args.process)
        except FrameLogError as e:
            print(e, file=sys.stderr)
            status = 2
            continue
        figures = log_figures(log.frame_ms, args.target_fps)
        logs.append(log)
        if args.json:
            document = {"file": path, "format": log.format}
            document.update(figures)
            documents.append(document)
        else:
            print(_text(log, figures, args.target_fps))
    if args.json:
        print(json.dumps(documents, indent=2))
    if args.plot and logs:
        try:
            _plot(logs, args.target_fps, args.plot)
        except OSError as e:
            print("%s: cannot write: %s" % (args.plot, e.strerror or e), file=sys.stderr)
            return 2
    return status


if __name__ == "__main__":
    sys.exit(main())
