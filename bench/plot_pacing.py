"""Draws the pacing benchmark's frame times and error histograms.

Usage: /usr/bin/python3 plot_pacing.py PACING.json OUT.png

PACING.json is the list that kadenzo_pacing_bench prints with --json or writes
with --json-out FILE: per method and rate its figures, the run's delay model and
render time, the target interval and every frame time.
One column per rate: frame times over the run on top, a histogram of
|frame time - target| below, on log axes so that microseconds and milliseconds
both show.
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

COLOURS = {"kadenzo": "tab:blue", "sleep": "tab:orange", "spin": "tab:green",
           "grid": "tab:red", "dxvk": "tab:purple", "dxvk-wine": "tab:brown"}


def draw(columns, title, out_png, colours=COLOURS):
    """Draws one column per entry of `columns`, a list of (heading, interval_ns,
    series), each series a dict with "label" and "frame_ns": frame times over the
    run on top, a histogram of |frame time - interval| below."""
    fig, axes = plt.subplots(2, len(columns), figsize=(5.5 * len(columns), 8), squeeze=False)
    for col, (heading, target, column) in enumerate(columns):
        top, bottom = axes[0][col], axes[1][col]
        errors_all = []
        for s in column:
            frame_ms = [f / 1e6 for f in s["frame_ns"]]
            errors = [max(abs(f - target) / 1e3, 1e-3) for f in s["frame_ns"]]
            errors_all.extend(errors)
            top.plot(frame_ms, lw=0.7, color=colours.get(s["label"]), label=s["label"])
            s["errors"] = errors
        top.axhline(target / 1e6, color="black", lw=0.5, ls="--")
        top.set_title("%s: frame time" % heading)
        top.set_xlabel("frame")
        top.set_ylabel("ms")
        top.legend(fontsize="small")
        if errors_all:
            low, high = min(errors_all), max(errors_all)
            edges = [low * (high / low) ** (i / 60.0) for i in range(61)] if high > low else 30
            for s in column:
                bottom.hist(s["errors"], bins=edges, histtype="step", lw=1.2,
                            color=colours.get(s["label"]), label=s["label"])
            bottom.set_xscale("log")
            bottom.set_yscale("log")
        bottom.set_title("%s: |frame time - target|" % heading)
        bottom.set_xlabel("us")
        bottom.set_ylabel("frames")
        bottom.legend(fontsize="small")
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(out_png, dpi=110)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        series = json.load(f)
    columns = []
    for fps in sorted(set(s["fps"] for s in series)):
        column = [dict(s, label=s["method"]) for s in series if s["fps"] == fps]
        columns.append(("%d fps" % fps, column[0]["interval_ns"], column))
    draw(columns, "Kadenzo pacing benchmark (delay model %s, render %.1f ms)"
         % (series[0]["delay_model"], series[0]["render_ms"]), argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
