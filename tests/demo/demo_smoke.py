"""Smoke test of the demo: a short run gives one well-formed JSON object per phase,
a PNG plot, and leaves nothing registered. Timing is not judged here; the demo's
figures depend on the machine's load."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

DEMO = sys.argv[1]
KEYS = ("phase", "target_fps", "frames", "achieved_fps", "frame_ms_p50", "frame_ms_p99",
        "frame_ms_max", "cpu_percent")
# The plot needs matplotlib, which Debian's Python 3 has (scripts/setup.sh) and the
# game's Python 2.7 line, built from source without numpy, does not.
PLOTS = sys.version_info[0] >= 3
TIMEOUT_S = 120


class Result(object):
    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr


def run(*args):
    """The demo's exit status and output; killed after TIMEOUT_S. The output goes
    through files, not pipes: under Wine the first window of a session (the
    simulated host's, on Windows) starts Wine's desktop process, which inherits
    the demo's handles and would hold a pipe open long after the demo exits."""
    out, err = tempfile.TemporaryFile("w+"), tempfile.TemporaryFile("w+")
    try:
        demo = subprocess.Popen([sys.executable, DEMO] + list(args), stdout=out, stderr=err)
        deadline = time.time() + TIMEOUT_S
        while demo.poll() is None and time.time() < deadline:
            time.sleep(0.1)
        if demo.poll() is None:
            demo.kill()
            demo.wait()
        out.seek(0)
        err.seek(0)
        return Result(demo.returncode, out.read(), err.read())
    finally:
        out.close()
        err.close()


def main():
    folder = tempfile.mkdtemp()
    try:
        plot = os.path.join(folder, "frames.png")
        result = run("--seconds", "1", "--fps", "60", "--fps2", "144", "--json",
                     *(["--plot", plot] if PLOTS else []))
        assert result.returncode == 0, result.stderr
        records = [json.loads(line) for line in result.stdout.splitlines()]
        assert [(r["phase"], r["target_fps"]) for r in records] == [
            ("off", 0), ("on", 60), ("change", 144), ("off-again", 0)], records
        for record in records:
            missing = [key for key in KEYS if key not in record]
            assert not missing, (missing, record)
            assert record["frames"] > 0 and record["achieved_fps"] > 0, record
            assert (record["frame_ms_p50"] <= record["frame_ms_p99"] <=
                    record["frame_ms_max"]), record
        assert "0 callbacks registered now" in result.stderr, result.stderr
        if PLOTS:
            with open(plot, "rb") as f:
                assert f.read(8) == b"\x89PNG\r\n\x1a\n"
        else:
            print("no plot: this Python line has no matplotlib")
    finally:
        shutil.rmtree(folder)

    for bad in (["--fps", "0"], ["--seconds", "0"], ["--render-ms", "-1"]):
        result = run(*bad)
        assert result.returncode == 2 and "must be" in result.stderr, (bad, result.stderr)
        assert result.stdout == "", (bad, result.stdout)
    print("demo smoke test passed")


if __name__ == "__main__":
    main()
