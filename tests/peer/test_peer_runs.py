"""bench/peer/peer_runs.py: what scripts/bench-peer.sh runs, and the proofs each run
must pass, on real runs' outputs (fixtures/) and small cases written here.

fixtures/recorded: a run of DXVK's limiter and one of MangoHud's (fps_limit=60), 30
frames each on 1 core, as bench-peer.sh left them before their proof (MangoHud's
log still in logs/NAME/mangohud/; the d3d11 logs cut after their device lines).
fixtures/disabled: the same mangohud run with DISABLE_MANGOHUD=1 in the
environment, so that MangoHud's layer did not load.
"""

import json
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "bench", "peer"))
import peer_runs  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures")
MANGOHUD = "1-1c-dxvk-mangohud"
LIMITER = "1-1c-dxvk-limiter"


@pytest.fixture
def runs(tmp_path):
    """A copy of a fixture folder, which a proof may change (it moves the log)."""
    def copy(name):
        folder = str(tmp_path / name)
        shutil.copytree(os.path.join(FIXTURES, name), folder)
        return folder
    return copy


def load(folder, name):
    run = next(r for r in peer_runs.load_plan(folder) if r["name"] == name)
    with open(os.path.join(folder, "runs", name + ".json")) as f:
        return run, json.load(f)


# --- The run matrix -----------------------------------------------------------

@pytest.mark.parametrize("text, cpus", [
    ("5", [5]),
    ("0-3,8", [0, 1, 2, 3, 8]),
    ("0,2,4", [0, 2, 4]),
    ("0-1,3-4,6", [0, 1, 3, 4, 6]),
])
def test_cpu_lists_both_ways(text, cpus):
    assert peer_runs.parse_cpu_list(text) == cpus
    assert peer_runs.cpu_list(cpus) == text


ALLOWED = [2, 3, 5, 7]  # a script under taskset -c 2,3,5,7


@pytest.mark.parametrize("text, counts", [
    ("all", [4]),
    ("1,2,all", [1, 2, 4]),
    ("4,1", [4, 1]),
])
def test_core_counts(text, counts):
    assert peer_runs.parse_cores(text, ALLOWED) == counts


@pytest.mark.parametrize("text, says", [
    ("0", "'0' is not 'all' or a count of 1 to 4, the cores this script may use (2-3,5,7)"),
    ("5", "'5' is not 'all' or a count of 1 to 4"),
    ("1,,2", "'' is not"),
    ("two", "'two' is not"),
    ("2,2", "2 cores named twice"),
    ("4,all", "4 cores named twice"),
])
def test_core_counts_refused(text, says):
    with pytest.raises(peer_runs.UsageError) as refused:
        peer_runs.parse_cores(text, ALLOWED)
    assert says in str(refused.value)


@pytest.mark.parametrize("frames, seconds", [
    # (60 warm-up + 1 + frames) frames at 5/6 of 60 fps, in whole seconds up.
    (30, 2), (300, 8), (600, 14), (2939, 60), (2940, 61)])
def test_mangohud_logs_outlast_a_run_at_five_sixths_of_the_rate(frames, seconds):
    assert peer_runs.log_duration_s(60, frames) == seconds


DXVK_MODES = ["none", "kadenzo", "limiter", "mangohud", "model"]
WINED3D_MODES = ["none", "kadenzo", "sleep"]


def test_each_round_runs_every_mode_at_each_core_count_in_turn():
    runs = peer_runs.plan("/out", 2, 300, [1, 4], ALLOWED, recorder=True)
    expected = [(rd, cores, layer, mode) for rd in (1, 2) for cores in (1, 4)
                for layer, modes in (("dxvk", DXVK_MODES), ("wined3d", WINED3D_MODES))
                for mode in modes]
    assert [(r["round"], r["cores"], r["layer"], r["mode"]) for r in runs] == expected
    assert len(set(r["name"] for r in runs)) == len(runs)
    assert {r["cores"]: r["cpus"] for r in runs} == {1: "2", 4: "2-3,5,7"}
    by_mode = dict(((r["layer"], r["mode"]), r) for r in runs)
    assert [by_mode["dxvk", m]["method"] for m in DXVK_MODES] == [
        "none", "kadenzo", "none", "none", "dxvk-wine"]
    assert [m for m in DXVK_MODES if by_mode["dxvk", m]["options"] == "limiter.conf"] == [
        "limiter"]
    for r in runs:
        assert r["recorder"] == (r["layer"] == "dxvk")
        config = r.get("mangohud_config", "")
        assert ("fps_limit=60" in config.split(",")) == (r["mode"] == "mangohud")
        if r["recorder"]:
            assert ("output_folder=/out/logs/%s/mangohud" % r["name"]) in config.split(",")
            assert "log_duration=8" in config.split(",")


def test_without_the_recorder_no_mangohud_at_all():
    runs = peer_runs.plan("/out", 1, 300, [2], ALLOWED, recorder=False)
    assert [r["mode"] for r in runs] == [m for m in DXVK_MODES if m != "mangohud"] + WINED3D_MODES
    assert not any(r["recorder"] or "mangohud_config" in r for r in runs)
    assert all(peer_runs.shell_line(r).split("\t")[5:7] == ["-", "-"] for r in runs)


# --- DXVK's own logs ------------------------------------------------------------

@pytest.mark.parametrize("text, want, section, found", [
    ("info:  DXVK: 2.6.0\r\n", "info:  DXVK: 2.6.0", None, True),
    ("info:  DXVK: 2.6.0 (build)\r\n", "info:  DXVK: 2.6.0", None, True),
    ("info:  DXVK: 2.6.01\r\n", "info:  DXVK: 2.6.0", None, False),
    ("info:  Effective configuration:\r\ninfo:    dxgi.maxFrameRate = 60\r\n",
     "info:    dxgi.maxFrameRate = 60", "info:  Effective configuration:", True),
    # The option's line outside the section, or after the section has ended.
    ("info:    dxgi.maxFrameRate = 60\r\n", "info:    dxgi.maxFrameRate = 60",
     "info:  Effective configuration:", False),
    ("info:  Effective configuration:\r\ninfo:  other\r\ninfo:    dxgi.maxFrameRate = 60\r\n",
     "info:    dxgi.maxFrameRate = 60", "info:  Effective configuration:", False),
])
def test_log_lines(text, want, section, found):
    assert peer_runs.log_has(text, want, section) is found


@pytest.mark.parametrize("version, upstream", [
    ("2.6+ds-1", "2.6.0"), ("2.6.1-1", "2.6.1"), ("2-1", "2.0.0"), ("2.7~rc1-1", "2.7.0")])
def test_dxvk_version_in_its_log(version, upstream):
    assert peer_runs.dxvk_upstream(version) == upstream


def write_d3d11_log_without_the_software_device(logs):
    path = os.path.join(logs, "kadenzo_peer_bench_d3d11.log")
    with open(path, newline="") as f:
        text = f.read()
    with open(path, "w", newline="") as f:
        f.write(text.replace("Device : llvmpipe", "Device : AMD Radeon"))


@pytest.mark.parametrize("name, layer, mode, version, change, says", [
    (LIMITER, "dxvk", "limiter", "2.6.0", None, None),
    (MANGOHUD, "dxvk", "mangohud", "2.6.0", None, None),
    (LIMITER, "dxvk", "kadenzo", "2.6.0", None, "must run with none"),
    (MANGOHUD, "dxvk", "limiter", "2.6.0", None, "its limiter was off"),
    (MANGOHUD, "dxvk", "mangohud", "2.7.0", None, "no line 'info:  DXVK: 2.7.0'"),
    (MANGOHUD, "wined3d", "none", "2.6.0", None, "DXVK ran, not Wine's own D3D11"),
    (MANGOHUD, "dxvk", "none", "2.6.0", "no logs", "DXVK did not run"),
    (MANGOHUD, "dxvk", "none", "2.6.0", "another device", "not the software device"),
])
def test_dxvk_logs_proof(runs, name, layer, mode, version, change, says):
    folder = runs("recorded")
    logs = os.path.join(folder, "logs", name)
    if change == "no logs":
        logs = os.path.join(folder, "logs", "elsewhere")
    elif change == "another device":
        write_d3d11_log_without_the_software_device(logs)
    why = peer_runs.dxvk_logs_why({"layer": layer, "mode": mode}, logs, version)
    if says is None:
        assert why is None
    else:
        assert says in why


# --- Pinning --------------------------------------------------------------------

@pytest.mark.parametrize("cpus, allowed, names", [
    ("0-1", ["0-1", "0-1", "0,1"], None),
    ("0-1", ["0-1", "", "0-1"], None),  # a thread that ended before it was read
    ("0-1", ["0-1", "0-14", "0-1"], "thread t1 (101) may run on CPUs 0-14, not only on 0-1"),
    ("0-3", ["0-3", "0-1"], "thread t1 (101)"),
])
def test_every_thread_is_held_to_the_runs_cores(cpus, allowed, names):
    result = {"threads": [{"tid": 100 + i, "name": "t%d" % i, "cpus_allowed": a}
                          for i, a in enumerate(allowed)]}
    why = peer_runs.pinning_why({"cpus": cpus}, result)
    assert why == names if names is None else names in why


def test_the_fixture_runs_were_pinned_to_one_core(runs):
    for fixture, name in (("recorded", MANGOHUD), ("disabled", MANGOHUD)):
        run, result = load(runs(fixture), name)
        assert run["cpus"] == "0"
        assert peer_runs.pinning_why(run, result) is None


# --- MangoHud's log, and its limiter ----------------------------------------------

def test_a_recorded_run_passes_and_its_log_is_the_frame_log(runs):
    folder = runs("recorded")
    for name in (LIMITER, MANGOHUD):
        run, result = load(folder, name)
        path = peer_runs.mangohud_log_path(folder, name)
        assert not path.endswith("_summary.csv")
        assert peer_runs.mangohud_why(run, result, path, "DIR") is None


def test_a_run_without_mangohud_fails_naming_its_missing_log(runs):
    folder = runs("disabled")
    run, result = load(folder, MANGOHUD)
    path = peer_runs.mangohud_log_path(folder, MANGOHUD)
    assert path is None
    why = peer_runs.mangohud_why(run, result, path, "DIR")
    assert why.startswith("MangoHud wrote no log into DIR")


def test_without_mangohud_the_limit_fails_too(runs):
    # Its own count shows it: given a log that matches its Presents, the run made
    # without MangoHud still fails, on its rate.
    run, result = load(runs("disabled"), MANGOHUD)
    log = peer_runs.mangohud_log_path(runs("recorded"), MANGOHUD)
    result["held_presents"] = len(rows_of(log)[1]) + 2 - (result["warmup"] + 1 + result["frames"])
    why = peer_runs.mangohud_why(run, result, log, "DIR")
    assert "ran at 233.40 fps under MangoHud's fps_limit=60: its limit did not hold" in why


def rows_of(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return lines[:3], lines[3:]


@pytest.mark.parametrize("change, says", [
    # The program's clock off 60 fps by more than 1 %.
    ("fps 61", "ran at 61.00 fps under MangoHud's fps_limit=60: its limit did not hold"),
    ("fps 59.5", None),
    # A log that ends a row before the last measured frame.
    ("rows to the last measured frame", None),
    ("a row fewer", "ends before the run's last measured frame"),
    # More Presents than rows by more than MangoHud's few, or fewer.
    ("5 Presents more", None),
    ("6 Presents more", "not this run's every frame"),
    ("a row more than Presents", "not this run's every frame"),
    ("damaged", "unreadable"),
])
def test_mangohud_proof_of_the_limit_and_the_log(runs, change, says):
    folder = runs("recorded")
    run, result = load(folder, MANGOHUD)
    path = peer_runs.mangohud_log_path(folder, MANGOHUD)
    head, rows = rows_of(path)
    measured_rows = result["warmup"] + result["frames"]
    made = result["warmup"] + 1 + result["frames"]
    what, _, value = change.partition(" ")
    if what == "fps":
        result["elapsed_ns"] = int(result["frames"] / float(value) * 1e9)
    elif change in ("rows to the last measured frame", "a row fewer"):
        rows = rows[:measured_rows - (change == "a row fewer")]
        result["held_presents"] = len(rows) + 1 - made
    elif change.endswith("Presents more"):
        result["held_presents"] = len(rows) + int(change.split()[0]) - made
    elif change == "a row more than Presents":
        result["held_presents"] = len(rows) - 1 - made
    elif change == "damaged":
        rows[5] = "not,a,row"
    with open(path, "w") as f:
        f.write("\n".join(head + rows) + "\n")
    why = peer_runs.mangohud_why(run, result, path, "DIR")
    if says is None:
        assert why is None
    else:
        assert says in why


# --- The proof as bench-peer.sh calls it -------------------------------------------

def prove(folder, name):
    return subprocess.run([sys.executable, os.path.join(REPO, "bench", "peer", "peer_runs.py"),
                           "prove", folder, name, "2.6+ds-1"], capture_output=True, text=True)


def test_a_proven_run_keeps_its_mangohud_log_beside_its_json(runs):
    folder = runs("recorded")
    log = peer_runs.mangohud_log_path(folder, MANGOHUD)
    with open(log) as f:
        text = f.read()
    result = prove(folder, MANGOHUD)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("  MangoHud's fps_limit at 60, the program's method none:")
    with open(os.path.join(folder, "runs", MANGOHUD + ".mangohud.csv")) as f:
        assert f.read() == text
    assert not os.path.exists(log)


def test_a_run_that_cannot_prove_itself_stops_the_script_saying_why(runs):
    folder = runs("disabled")
    result = prove(folder, MANGOHUD)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith("bench-peer.sh: FAIL: %s: MangoHud wrote no log" % MANGOHUD)
    assert result.stderr.count("\n") == 1
