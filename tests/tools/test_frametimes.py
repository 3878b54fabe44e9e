"""tools/kadenzo_frametimes.py on players' logs, run as a player runs it, and as the peer
report imports it.

fixtures/: mangohud_wine_dxvk.csv is the first 80 frames of a real MangoHud 0.6.8 log of
kadenzo_peer_bench at 60 fps under Wine and DXVK (its prelude and header as written), and
mangohud_wine_dxvk_summary.csv the summary MangoHud wrote beside it. The PresentMon files
are written here in its layout: a 1.x capture of the game with dwm.exe's rows mixed in and
NA cells, and a 2.x capture without MsBetweenPresents. Every expected figure below is
worked out by hand from the fixture's rows.
"""

import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "kadenzo_frametimes.py")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
MANGOHUD = os.path.join(FIXTURES, "mangohud_wine_dxvk.csv")
MANGOHUD_SUMMARY = os.path.join(FIXTURES, "mangohud_wine_dxvk_summary.csv")
PRESENTMON_1X = os.path.join(FIXTURES, "presentmon_1x_two_processes.csv")
PRESENTMON_2X = os.path.join(FIXTURES, "presentmon_2x_app_start.csv")

sys.path.insert(0, os.path.dirname(TOOL))
import kadenzo_frametimes  # noqa: E402


def run(*args, **kwargs):
    return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True,
                          text=True, timeout=60, **kwargs)


def write(tmp_path, name, text, newline="\n"):
    path = tmp_path / name
    with open(str(path), "w", newline=newline) as f:
        f.write(text)
    return str(path)


# fixture, extra arguments -> figures at --target-fps 60, by hand from the rows.
#  mangohud: 80 rows; frametime (us) sums to 1,321,880; sorted, the nearest ranks of 1, 50
#   and 99 % of 80 (1, 40, 80) are 7441, 16664, 16782: 7441 is the first row, DXVK's first
#   frame. Population sd from the column's sum and sum of squares: 1049.627 us. Against
#   16,666.667 us, the 40th and 80th smallest deviations are 23.667 and 9225.667 us (the
#   first row), and all rows but the first two (7441, 14533) lie within 500 us.
#  presentmon 1.x, TheGame.exe: MsBetweenPresents of its 7 rows less the NA one: 17.5 (the
#   first), 16.6, 16.7, 16.9, 16.5, 33.4; sorted, ranks 1, 3, 6 of 6; sum 117.6 ms; mean
#   19.6, squares of the deviations 9.61 + 9 + 8.41 + 7.29 + 4.41 + 190.44 = 229.16, / 6.
#   Deviations from 16.6667: 833.3, 66.7, 33.3, 233.3, 166.7, 16733.3 us; 4 within 500.
#  presentmon 1.x, dwm.exe: 16, 16, 15, 17; sum 64; squares 0 + 0 + 1 + 1, / 4.
#   Deviations 666.7, 666.7, 1666.7, 333.3 us: rank 2 is 666.7; 1 within 500.
#  presentmon 2.x: MsBetweenAppStart, not CPUStartTime's differences: 16.6667, 16.6667,
#   16.6, 16.7334, 16.6667; sum 83.3335; mean 16.6667, squares 2 * 0.0667^2, / 5.
#   Deviations 0.033, 0.033, 66.667, 66.733, 0.033 us; all within 500.
FIGURES = [
    ("mangohud", MANGOHUD, [], dict(
        frames=80, fps=80 / 1.32188, p1=7.441, p50=16.664, p99=16.782, sd=1.049627,
        dev_p50=23.667, dev_p99=9225.667, within=78 / 80.0)),
    ("presentmon_1x_default_process", PRESENTMON_1X, [], dict(
        frames=6, fps=6 / 0.1176, p1=16.5, p50=16.7, p99=33.4, sd=(229.16 / 6) ** 0.5,
        dev_p50=166.667, dev_p99=16733.333, within=4 / 6.0)),
    ("presentmon_1x_other_process", PRESENTMON_1X, ["--process", "dwm.exe"], dict(
        frames=4, fps=4 / 0.064, p1=15.0, p50=16.0, p99=17.0, sd=0.5 ** 0.5,
        dev_p50=666.667, dev_p99=1666.667, within=1 / 4.0)),
    ("presentmon_2x_app_start", PRESENTMON_2X, [], dict(
        frames=5, fps=5 / 0.0833335, p1=16.6, p50=16.6667, p99=16.7334,
        sd=(2 * 0.0667 ** 2 / 5) ** 0.5, dev_p50=0.033, dev_p99=66.733, within=1.0)),
]


@pytest.mark.parametrize("path, args, want", [c[1:] for c in FIGURES],
                         ids=[c[0] for c in FIGURES])
def test_figures_of_each_layout(path, args, want):
    result = run(path, "--target-fps", "60", "--json", *args)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    (got,) = json.loads(result.stdout)
    assert got["file"] == path
    assert got["format"] == ("mangohud" if "mangohud" in path else "presentmon")
    assert got["frames"] == want["frames"]
    assert got["fps"] == pytest.approx(want["fps"], rel=1e-9)
    assert got["frame_ms"] == pytest.approx(
        {"p1": want["p1"], "p50": want["p50"], "p99": want["p99"], "sd": want["sd"]},
        abs=1e-6)
    assert got["deviation_us"] == pytest.approx(
        {"p50": want["dev_p50"], "p99": want["dev_p99"]}, abs=1e-3)
    assert got["within_0_5_ms"] == pytest.approx(want["within"], abs=1e-12)


def test_text_report_and_json_without_target():
    text = run(MANGOHUD)
    assert text.returncode == 0, text.stderr
    assert text.stdout.splitlines() == [
        "%s (mangohud, frametime): 80 frames, 60.52 fps" % MANGOHUD,
        "  frame time ms: p1 7.441  p50 16.664  p99 16.782  sd 1.050"]
    with_target = run(PRESENTMON_1X, "--target-fps", "60").stdout.splitlines()
    assert with_target[0].endswith("(presentmon, TheGame.exe, MsBetweenPresents): "
                                   "6 frames, 51.02 fps")
    assert with_target[2] == ("  against 60 fps (16.667 ms): deviation us p50 166.7  "
                              "p99 16733.3; within 0.5 ms: 66.7 % of frames")
    documents = json.loads(run(MANGOHUD, PRESENTMON_2X, "--json").stdout)
    assert [d["file"] for d in documents] == [MANGOHUD, PRESENTMON_2X]
    assert sorted(documents[0]) == ["deviation_us", "file", "format", "fps", "frame_ms",
                                    "frames", "within_0_5_ms"]
    assert [(d["deviation_us"], d["within_0_5_ms"]) for d in documents] == [(None, None)] * 2


def test_module_interface():
    log = kadenzo_frametimes.read_frame_log(MANGOHUD)
    assert (log.path, log.format, len(log.frame_ms)) == (MANGOHUD, "mangohud", 80)
    assert log.frame_ms[:3] == pytest.approx([7.441, 14.533, 16.621])
    log = kadenzo_frametimes.read_frame_log(PRESENTMON_1X, process="dwm.exe")
    assert (log.format, log.process, log.frame_ms) == ("presentmon", "dwm.exe",
                                                       [16.0, 16.0, 15.0, 17.0])
    assert issubclass(kadenzo_frametimes.FrameLogError, ValueError)
    with pytest.raises(kadenzo_frametimes.FrameLogError) as caught:
        kadenzo_frametimes.read_frame_log(MANGOHUD_SUMMARY)
    assert str(caught.value).startswith(MANGOHUD_SUMMARY + ": ")
    assert "\n" not in str(caught.value)
    figures = kadenzo_frametimes.log_figures(log.frame_ms, target_fps=60)
    assert figures["frames"] == 4 and figures["frame_ms"]["p50"] == 16.0


# Which PresentMon column gives the frame time, most direct first, and how NA cells and
# the first row go. Columns left out of a header are absent from the file.
COLUMNS = ("MsBetweenPresents", "MsBetweenAppStart", "CPUStartTime", "TimeInSeconds")
SOURCES = [
    # (case, columns present, rows of those columns, source, frame times)
    ("between_presents_first", COLUMNS,
     [("10", "11", "100", "5.000"), ("12", "13", "112", "5.020")],
     "MsBetweenPresents", [10.0, 12.0]),
    ("app_start_without_presents", COLUMNS[1:],
     [("11", "100", "5.000"), ("13", "112", "5.020")],
     "MsBetweenAppStart", [11.0, 13.0]),
    ("cpu_start_differences_in_ms", COLUMNS[2:],
     [("100", "5.000"), ("112", "5.020"), ("131", "5.050")],
     "CPUStartTime", [12.0, 19.0]),
    ("time_in_seconds_differences", COLUMNS[3:],
     [("5.000",), ("5.020",), ("5.050",)],
     "TimeInSeconds", [20.0, 30.0]),
    ("na_value_left_out", COLUMNS[:1],
     [("10",), ("NA",), ("12",)],
     "MsBetweenPresents", [10.0, 12.0]),
    # A missing time stamp loses the frames on both sides of it, not one frame of twice
    # the length.
    ("na_time_stamp_loses_its_two_frames", COLUMNS[2:3],
     [("100",), ("110",), ("NA",), ("130",), ("145",), ("NA",)],
     "CPUStartTime", [10.0, 15.0]),
]


def presentmon_text(columns, rows, apps=None):
    lines = [",".join(("Application", "ProcessID") + tuple(columns))]
    for i, row in enumerate(rows):
        app = apps[i] if apps else "TheGame.exe"
        lines.append(",".join((app, "4120") + tuple(row)))
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("columns, rows, source, frame_ms", [c[1:] for c in SOURCES],
                         ids=[c[0] for c in SOURCES])
def test_presentmon_frame_time_source(tmp_path, columns, rows, source, frame_ms):
    path = write(tmp_path, "capture.csv", presentmon_text(columns, rows))
    log = kadenzo_frametimes.read_frame_log(path)
    assert (log.format, log.source) == ("presentmon", source)
    assert log.frame_ms == pytest.approx(frame_ms)


# (case, Application of each row, --process, chosen, frame times (row i's is i + 1 ms))
PROCESSES = [
    ("most_rows_by_default", ["a.exe", "TheGame.exe", "TheGame.exe"], None, "TheGame.exe",
     [2.0, 3.0]),
    ("tie_goes_to_the_first_in_the_file", ["b.exe", "a.exe", "a.exe", "b.exe"], None,
     "b.exe", [1.0, 4.0]),
    ("named_with_fewer_rows", ["a.exe", "TheGame.exe", "TheGame.exe"], "a.exe", "a.exe",
     [1.0]),
    ("named_in_other_case", ["a.exe", "TheGame.exe"], "THEGAME.EXE", "TheGame.exe", [2.0]),
]


@pytest.mark.parametrize("apps, process, chosen, frame_ms", [c[1:] for c in PROCESSES],
                         ids=[c[0] for c in PROCESSES])
def test_presentmon_process_choice(tmp_path, apps, process, chosen, frame_ms):
    rows = [("%d" % (i + 1),) for i in range(len(apps))]
    path = write(tmp_path, "capture.csv", presentmon_text(COLUMNS[:1], rows, apps))
    log = kadenzo_frametimes.read_frame_log(path, process=process)
    assert (log.process, log.frame_ms) == (chosen, frame_ms)


def test_presentmon_crlf_lines_read_alike(tmp_path):
    # PresentMon runs on Windows, whose text files end their lines with CR LF.
    for fixture in (PRESENTMON_1X, PRESENTMON_2X):
        with open(fixture) as f:
            crlf = write(tmp_path, os.path.basename(fixture), f.read(), newline="\r\n")
        assert (kadenzo_frametimes.read_frame_log(crlf).frame_ms ==
                kadenzo_frametimes.read_frame_log(fixture).frame_ms)


MANGOHUD_PRELUDE = open(MANGOHUD).read().splitlines(True)[:3]


# (case, the file's text or None for a folder, arguments after the file, words in the line)
BAD_LOGS = [
    ("missing_file", "missing", [], ["cannot read"]),
    ("folder", None, [], ["cannot read"]),
    ("empty_file", "", [], ["empty"]),
    ("binary_file", "\x00\x01\x02PK\x03\x04\x00\x00", [], ["not a"]),
    ("mangohud_summary", "summary", [], ["not a MangoHud or PresentMon log", "0.1% Min FPS"]),
    ("mangohud_header_without_rows", "".join(MANGOHUD_PRELUDE), [], ["no frame", "mangohud"]),
    # MangoHud's documentation tells of no log without its system-info lines.
    ("mangohud_without_prelude", "".join(MANGOHUD_PRELUDE[2:]) + "60,16667,1,0,0,0,0,0,0,0"
     ",0.4,100\n", [], ["not a MangoHud or PresentMon log"]),
    ("mangohud_short_row", "".join(MANGOHUD_PRELUDE) + "60,166\n", [],
     ["line 4", "2 cells", "12"]),
    ("mangohud_cell_not_a_number", "".join(MANGOHUD_PRELUDE) +
     "60,abc,1,0,0,0,0,0,0,0,0.4,100\n", [], ["line 4", "frametime", "abc"]),
    ("presentmon_unknown_process", presentmon_text(COLUMNS[:1], [("16",), ("17",)],
                                                   ["TheGame.exe", "dwm.exe"]),
     ["--process", "Other.exe"], ["Other.exe", "TheGame.exe (1 row)", "dwm.exe (1 row)"]),
    ("presentmon_only_na", presentmon_text(COLUMNS[:1], [("NA",), ("NA",)]), [],
     ["no frame of TheGame.exe"]),
    ("presentmon_one_time_stamp", presentmon_text(COLUMNS[2:3], [("100",)]), [],
     ["no frame of TheGame.exe"]),
    ("presentmon_header_only", presentmon_text(COLUMNS[:1], []), [], ["no frame"]),
]


@pytest.mark.parametrize("text, args, words", [c[1:] for c in BAD_LOGS],
                         ids=[c[0] for c in BAD_LOGS])
def test_log_that_gives_no_frames_is_exit_2_with_one_line(tmp_path, text, args, words):
    if text is None:
        path = str(tmp_path)
    elif text == "missing":
        path = str(tmp_path / "missing.csv")
    elif text == "summary":
        path = MANGOHUD_SUMMARY
    else:
        path = write(tmp_path, "log.csv", text)
    result = run(path, *args)
    assert result.returncode == 2
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith(path + ": ")
    for word in words:
        assert word in lines[0]


def test_several_logs_report_the_readable_ones_then_exit_2(tmp_path):
    missing = str(tmp_path / "missing.csv")
    result = run(MANGOHUD, missing, PRESENTMON_2X, "--json")
    assert result.returncode == 2
    assert [d["file"] for d in json.loads(result.stdout)] == [MANGOHUD, PRESENTMON_2X]
    assert result.stderr.splitlines() == [missing + ": cannot read: No such file or directory"]
    text = run(MANGOHUD_SUMMARY, PRESENTMON_2X)
    assert text.returncode == 2
    assert text.stdout.startswith(PRESENTMON_2X + " (presentmon")


@pytest.mark.parametrize("args", [[], ["--target-fps", "0", MANGOHUD],
                                  ["--target-fps", "-60", MANGOHUD],
                                  ["--target-fps", "sixty", MANGOHUD],
                                  ["--target-fps", "nan", MANGOHUD], ["--bogus", MANGOHUD]],
                         ids=["no_log", "zero_fps", "negative_fps", "word_fps", "nan_fps",
                              "unknown_option"])
def test_usage_errors_are_exit_2(args):
    result = run(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "usage:" in result.stderr


def test_help_is_complete_on_stdout():
    result = run("--help")
    assert result.returncode == 0
    assert result.stderr == ""
    for word in ("--target-fps", "--process", "--json", "--plot", "MsBetweenPresents",
                 "MsBetweenAppStart", "CPUStartTime", "TimeInSeconds", "NA", "nearest-rank",
                 "frametime", "_summary.csv", "one JSON document", "Exit status"):
        assert word in result.stdout


# frame times (ms), target fps -> figures, by hand.
#  1..200 ms: nearest ranks of 1, 50, 99 % of 200 are 2, 100, 198; population sd of
#   1..n is sqrt((n^2 - 1) / 12); 200 frames in 20.1 s.
#  against 50 fps (20 ms): 20.5 and 19.5 ms are 500 us off and count as within 0.5 ms;
#   20.5001 and 19.4999 ms, 500.1 us off, do not. Sorted deviations 0, 0, 500, 500, 500.1,
#   500.1: ranks 3 and 6. The frames sum to 120 ms; about their mean, 20, four are 0.5 or
#   0.5001 ms off.
FRAME_LISTS = [
    ("one_to_two_hundred", [float(i) for i in range(1, 201)], None, dict(
        frames=200, fps=200 / 20.1, p1=2.0, p50=100.0, p99=198.0,
        sd=((200 ** 2 - 1) / 12.0) ** 0.5, deviation_us=None, within=None)),
    ("within_half_a_millisecond_inclusive", [20.0, 20.5, 19.5, 20.5001, 19.4999, 20.0], 50,
     dict(frames=6, fps=50.0, p1=19.4999, p50=20.0, p99=20.5001,
          sd=((2 * 0.5 ** 2 + 2 * 0.5001 ** 2) / 6) ** 0.5,
          deviation_us={"p50": 500.0, "p99": 500.1}, within=4 / 6.0)),
    ("one_frame", [16.0], 60, dict(
        frames=1, fps=62.5, p1=16.0, p50=16.0, p99=16.0, sd=0.0,
        deviation_us={"p50": 666.667, "p99": 666.667}, within=0.0)),
    ("frame_times_summing_to_zero", [0.0, 0.0], None, dict(
        frames=2, fps=None, p1=0.0, p50=0.0, p99=0.0, sd=0.0, deviation_us=None,
        within=None)),
]


@pytest.mark.parametrize("frame_ms, target_fps, want", [c[1:] for c in FRAME_LISTS],
                         ids=[c[0] for c in FRAME_LISTS])
def test_log_figures(frame_ms, target_fps, want):
    got = kadenzo_frametimes.log_figures(frame_ms, target_fps)
    assert got["frames"] == want["frames"]
    assert got["fps"] == (None if want["fps"] is None else pytest.approx(want["fps"]))
    assert got["frame_ms"] == pytest.approx(
        {"p1": want["p1"], "p50": want["p50"], "p99": want["p99"], "sd": want["sd"]},
        abs=1e-3)
    assert got["deviation_us"] == (None if want["deviation_us"] is None else
                                   pytest.approx(want["deviation_us"], abs=1e-3))
    assert got["within_0_5_ms"] == want["within"]


def test_log_figures_of_no_frame_is_an_error():
    with pytest.raises(ValueError):
        kadenzo_frametimes.log_figures([])


def test_plot_writes_one_png(tmp_path):
    png = str(tmp_path / "frames.png")
    result = run(MANGOHUD, PRESENTMON_1X, "--plot", png, "--target-fps", "60")
    assert result.returncode == 0, result.stderr
    with open(png, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    assert os.listdir(str(tmp_path)) == ["frames.png"]


def test_plot_without_matplotlib_is_exit_2_with_one_line(tmp_path):
    # A matplotlib that cannot be imported, found before any installed one.
    shadow = tmp_path / "shadow" / "matplotlib"
    shadow.mkdir(parents=True)
    (shadow / "__init__.py").write_text("raise ImportError('no matplotlib here')\n")
    png = str(tmp_path / "frames.png")
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "shadow"))
    result = run(MANGOHUD, "--plot", png, env=env)
    assert result.returncode == 2
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and "matplotlib" in lines[0]
    assert not os.path.exists(png)
