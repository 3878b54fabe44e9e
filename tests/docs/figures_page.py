"""Checks scripts/figures.sh --page-from and --fresh-machine-log on a small run
folder written here: the fresh-machine table carries each run's command, user
mode, exit code, wall time and disk as scripts/fresh-machine.sh printed them; the
log's lines are kept in the run folder, so a later --page-from shows them again,
and beside the page, so that a page from another run shows them, named as kept;
the tree's kept runs are the figures page's table; a log without any summary
line, or with a summary line it cannot read, stops the script with no page
written. The real peers' table: a row a core count, layer and mode, over all
rounds, with MangoHud's view beside the program's, and MangoHud's version.

Usage: python3 figures_page.py REPOSITORY_ROOT
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.getcwd()
SCRIPT = os.path.join(ROOT, "scripts", "figures.sh")

# (command, user mode, exit code, minutes, seconds, grew MB, build MB, apt MB)
RUNS = [
    ("demo", "sudo", 0, 3, 12, 1340, 120, 410),
    ("test", "root", 1, 71, 5, 12345, 5120, 1410),
    ("test", "no-sudo", 2, 0, 40, -3, 0, 9),
]


def summary_line(run):
    command, user, status, minutes, seconds, grew, build, apt = run
    return ("fresh-machine.sh: scripts/%s.sh as kadenzo (%s) ended with exit code %d after "
            "%d min %d s; the root grew from 300 MB to %d MB (+%d MB: build/ %d MB, "
            "/var/cache/apt %d MB)" % (command, user, status, minutes, seconds, 300 + grew,
                                       grew, build, apt))


def write_run_folder(folder):
    with open(os.path.join(folder, "machine.env"), "w") as f:
        f.write("command=scripts/figures.sh\ncommit=abc1234\nchanges=no\n"
                "date=2027-01-01 00:00 UTC\nprocessor=CPU\ncores=4\n"
                "load_before=0.10 0.10 0.10\nload_after=0.20 0.20 0.20\n")
    with open(os.path.join(folder, "micro.json"), "w") as f:
        json.dump({"benchmarks": [{"name": "steady_clock_now", "real_time": 20.0,
                                   "cpu_time": 20.0, "time_unit": "ns"}]}, f)
    row = {"method": "kadenzo", "fps": 60, "frames": 60, "rounds": 2, "render_ms": 4.0,
           "err_us_p50": 0.5, "err_us_p99": 3.0, "wait_cpu_share": 0.1,
           "delays_per_frame": 11.0}
    for name in ("pacing-tick.json", "pacing-nanosleep.json", "pacing-wine.json"):
        with open(os.path.join(folder, name), "w") as f:
            json.dump([row], f)


PEER_MODES = (("dxvk", "none"), ("dxvk", "kadenzo"), ("dxvk", "limiter"), ("dxvk", "mangohud"),
              ("wined3d", "kadenzo"))


def write_peer(folder):
    """peer/peer.json of two rounds at 1 core and at all 4, on DXVK and Wine's D3D11."""
    runs = []
    for round_, late_ms in ((1, 0.0), (2, 0.5)):
        for cores in (1, 4):
            for layer, mode in PEER_MODES:
                frame_ms = [4.0] * 4 if mode == "none" else [16.666666, 16.666666 + late_ms]
                run = {"round": round_, "cores": cores, "allowed_cores": 4, "layer": layer,
                       "mode": mode, "frames": len(frame_ms), "warmup": 60, "render_ms": 4.0,
                       "interval_ns": 16666666, "frame_ns": [int(f * 1e6) for f in frame_ms],
                       "fps": 1e3 / (sum(frame_ms) / len(frame_ms)),
                       "present_cpu_ms_per_frame": 4.0 + cores,
                       "process_cpu_ms_per_frame": 5.0 + cores, "cpu_frames": len(frame_ms),
                       "threads": [{"name": "dxvk-queue", "presenting": False,
                                    "cpu_ns": 0, "runqueue_ns": 2000000 * len(frame_ms)}]}
                if mode != "none":
                    run["present_cpu_ms_per_frame_over_none"] = 2.0
                    run["process_cpu_ms_per_frame_over_none"] = 2.0
                if layer == "dxvk":
                    run["mangohud_frame_ms"] = [f + 1.0 for f in frame_ms]
                runs.append(run)
    os.mkdir(os.path.join(folder, "peer"))
    with open(os.path.join(folder, "peer", "peer.json"), "w") as f:
        json.dump({"machine": ["DXVK: Debian 13's dxvk-wine64 2.6+ds-1; wine-8.0; Mesa 22",
                               "MangoHud: Debian 12's mangohud 0.6.8-2",
                               "recorder: MangoHud, in every DXVK run"], "runs": runs}, f)


def figures(*args):
    return subprocess.run(["bash", SCRIPT] + list(args), cwd=ROOT, capture_output=True,
                          text=True, timeout=60)


def fresh_rows(page):
    text = page.split("## A fresh machine\n", 1)[1]
    return [line for line in text.splitlines() if line.startswith("| `scripts/")]


class FreshMachineTable(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.run_folder = os.path.join(self.scratch.name, "run")
        os.mkdir(self.run_folder)
        write_run_folder(self.run_folder)
        self.page = os.path.join(self.scratch.name, "figures.md")

    def tearDown(self):
        self.scratch.cleanup()

    def write_log(self, lines):
        path = os.path.join(self.scratch.name, "fresh.log")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def test_each_run_is_a_row_with_its_figures(self):
        log = self.write_log(["debootstrap output", "a build line"] +
                             [summary_line(r) for r in RUNS])
        result = figures("--page-from", self.run_folder, "--fresh-machine-log", log,
                         "--out", self.page)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.page) as f:
            rows = fresh_rows(f.read())
        self.assertEqual(len(rows), len(RUNS), rows)
        for row, run in zip(rows, RUNS):
            command, user, status, minutes, seconds, grew, build, apt = run
            cells = [c.strip() for c in row.strip("|").split("|")]
            self.assertEqual(cells[:4], ["`scripts/%s.sh`" % command, "`%s`" % user,
                                         str(status), "%d min %d s" % (minutes, seconds)])
            self.assertEqual(cells[4], "{:,} MB (`build/` {:,} MB, apt cache {:,} MB)".format(
                grew, build, apt))

    def test_a_later_page_from_keeps_the_table(self):
        log = self.write_log([summary_line(RUNS[0])])
        self.assertEqual(figures("--page-from", self.run_folder, "--fresh-machine-log", log,
                                 "--out", self.page).returncode, 0)
        again = os.path.join(self.scratch.name, "again.md")
        result = figures("--page-from", self.run_folder, "--out", again)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.page) as first, open(again) as second:
            self.assertEqual(first.read(), second.read())

    def test_a_page_from_another_run_shows_the_runs_kept_beside_it(self):
        log = self.write_log([summary_line(r) for r in RUNS])
        self.assertEqual(figures("--page-from", self.run_folder, "--fresh-machine-log", log,
                                 "--out", self.page).returncode, 0)
        with open(self.page) as f:
            rows = fresh_rows(f.read())
        other = os.path.join(self.scratch.name, "other")
        os.mkdir(other)
        write_run_folder(other)
        result = figures("--page-from", other, "--out", self.page)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.page) as f:
            page = f.read()
        self.assertEqual(fresh_rows(page), rows)
        self.assertIn("root at commit abc1234 (2027-01-01 00:00 UTC), kept from an earlier page",
                      page)

    def test_the_trees_kept_runs_are_the_figures_pages_table(self):
        with open(os.path.join(ROOT, "docs", "figures.md")) as f:
            published = fresh_rows(f.read())
        shutil.copy(os.path.join(ROOT, "docs", "figures-fresh-machine.json"),
                    os.path.join(self.scratch.name, "figures-fresh-machine.json"))
        result = figures("--page-from", self.run_folder, "--out", self.page)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.page) as f:
            self.assertEqual(fresh_rows(f.read()), published)

    def test_no_fresh_log_no_table(self):
        result = figures("--page-from", self.run_folder, "--out", self.page)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.page) as f:
            self.assertNotIn("A fresh machine", f.read())

    def test_an_unusable_log_writes_no_page(self):
        cases = [
            ("no summary line", ["only build output"]),
            ("a summary it cannot read",
             ["fresh-machine.sh: scripts/test.sh as kadenzo (sudo) ended with exit code 0 "
              "after a while"]),
        ]
        for name, lines in cases:
            with self.subTest(name):
                if os.path.exists(self.page):
                    os.remove(self.page)
                result = figures("--page-from", self.run_folder, "--fresh-machine-log",
                                 self.write_log(lines), "--out", self.page)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("figures.sh:", result.stderr)
                self.assertFalse(os.path.exists(self.page), "a page was written")
                self.assertFalse(os.path.exists(os.path.join(
                    self.scratch.name, "figures-fresh-machine.json")), "runs were kept")


def peer_rows(page):
    text = page.split("## The real peer under Wine", 1)[1].split("\n\n", 3)[2]
    return [[c.strip() for c in line.strip("|").split("|")] for line in text.splitlines()[2:]]


class PeerTable(unittest.TestCase):
    def test_a_row_a_core_count_layer_and_mode_over_both_rounds(self):
        with tempfile.TemporaryDirectory() as scratch:
            write_run_folder(scratch)
            write_peer(scratch)
            page = os.path.join(scratch, "figures.md")
            result = figures("--page-from", scratch, "--out", page)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(page) as f:
                text = f.read()
        rows = peer_rows(text)
        # On fewer cores than all, only the caps on DXVK.
        self.assertEqual([r[:3] for r in rows], [
            [cores, layer, mode] for cores in ("1", "all (4)") for layer, mode in PEER_MODES
            if cores != "1" or layer == "dxvk"])
        kadenzo, mangohud, wined3d = rows[1], rows[3], rows[8]
        # Four frames over two rounds, one of them 0.5 ms late: the deviation pooled.
        self.assertEqual(kadenzo[4], "0 / 500 / 500")
        self.assertEqual(kadenzo[5], "16.67 / 17.17, sd 0.217")
        self.assertEqual(mangohud[6], "17.67 / 18.17, sd 0.217")
        self.assertEqual(wined3d[6], "–")
        self.assertEqual(kadenzo[7:], ["5.00 (+2.00)", "6.00 (+2.00)"])
        self.assertIn("Versions: Debian 13's dxvk-wine64 2.6+ds-1; wine-8.0; Mesa 22; "
                      "Debian 12's mangohud 0.6.8-2.", text)


if __name__ == "__main__":
    unittest.main()
