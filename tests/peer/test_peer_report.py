"""bench/peer/peer_report.py and peer_stats.py: MangoHud's view of the measured frames,
the table's rows over all rounds (as the figures page gives them too), the CPU over
the same round's uncapped run, and the run-queue wait of DXVK's threads, on small
run folders written here."""

import json
import os
import statistics
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "bench", "peer"))
import peer_report  # noqa: E402
from peer_stats import mode_rows  # noqa: E402

INTERVAL_NS = 16666666


def thread(name, cpu_ms, runqueue_ms, presenting=False, frames=4):
    """A thread of a run, its figures given a frame."""
    return {"tid": 0, "name": name, "presenting": presenting, "cpus_allowed": "0",
            "cpu_ns": int(cpu_ms * 1e6 * frames), "runqueue_ns": int(runqueue_ms * 1e6 * frames)}


def program_run(frame_ms, present_cpu_ms=4.0, process_cpu_ms=5.0, threads=(), warmup=3):
    frames = len(frame_ms)
    return {"frames": frames, "warmup": warmup, "interval_ns": INTERVAL_NS, "render_ms": 4.0,
            "frame_ns": [int(f * 1e6) for f in frame_ms],
            "elapsed_ns": int(sum(frame_ms) * 1e6), "cpu_frames": frames,
            "cpu_span_ns": int(sum(frame_ms) * 1e6),
            "presenting_thread_cpu_ns": int(present_cpu_ms * 1e6 * frames),
            "presenting_thread_runqueue_ns": 0,
            "process_cpu_ns": int(process_cpu_ms * 1e6 * frames), "threads": list(threads),
            "callbacks": 0}


def mangohud_log(path, frame_us):
    with open(path, "w") as f:
        f.write("os,cpu,gpu,ram,kernel,driver,cpuscheduler\n"
                "Debian GNU/Linux 12 (bookworm),CPU,,1,6.1,,\n"
                "fps,frametime,cpu_load,gpu_load,cpu_temp,gpu_temp,gpu_core_clock,"
                "gpu_mem_clock,gpu_vram_used,gpu_power,ram_used,elapsed\n")
        for i, us in enumerate(frame_us):
            f.write("%.3f,%d,1,0,0,0,0,0,0,0,0.5,%d\n" % (1e6 / us, us, (i + 1) * 1000000))


def write_folder(folder, runs):
    """runs: [(plan entry, program run, MangoHud frame times in us or None)]."""
    os.makedirs(os.path.join(folder, "runs"))
    plan = []
    for entry, result, frame_us in runs:
        entry = dict(entry, allowed_cores=4)
        plan.append(entry)
        with open(os.path.join(folder, "runs", entry["name"] + ".json"), "w") as f:
            json.dump(result, f)
        if frame_us is not None:
            mangohud_log(os.path.join(folder, "runs", entry["name"] + ".mangohud.csv"), frame_us)
    with open(os.path.join(folder, "plan.json"), "w") as f:
        json.dump(plan, f)


def entry(round_, cores, layer, mode):
    return {"name": "%d-%dc-%s-%s" % (round_, cores, layer, mode), "round": round_,
            "cores": cores, "layer": layer, "mode": mode}


def test_mangohuds_view_is_the_programs_measured_frames(tmp_path):
    # MangoHud logs no row for the first Present: with 3 warm-up frames, the frame
    # anchoring the first frame time is Present 3, and the measured frames end at
    # Presents 4 to 7, which are rows 3 to 6.
    folder = str(tmp_path / "run")
    frame_us = [1000 * (i + 1) for i in range(10)]
    write_folder(folder, [(entry(1, 1, "dxvk", "none"), program_run([4.0] * 4), frame_us)])
    (run,) = peer_report.load_runs(folder)
    assert run["mangohud_frame_ms"] == [4.0, 5.0, 6.0, 7.0]


def test_cpu_over_the_uncapped_run_of_the_same_round_layer_and_cores(tmp_path):
    folder = str(tmp_path / "run")
    cases = []
    for round_, base in ((1, 4.0), (2, 4.5)):
        for cores, more in ((1, 0.0), (2, 0.25)):
            cases.append((entry(round_, cores, "dxvk", "none"),
                          program_run([4.0] * 4, base + more, base + more), None))
            cases.append((entry(round_, cores, "dxvk", "kadenzo"),
                          program_run([16.7] * 4, base + more + 2, base + more + 3), None))
    cases.append((entry(1, 1, "wined3d", "kadenzo"), program_run([16.7] * 4, 9.0, 9.0), None))
    write_folder(folder, cases)
    runs = peer_report.load_runs(folder)
    capped = [r for r in runs if r["layer"] == "dxvk" and r["mode"] == "kadenzo"]
    assert [round(r["present_cpu_ms_per_frame_over_none"], 6) for r in capped] == [2.0] * 4
    assert [round(r["process_cpu_ms_per_frame_over_none"], 6) for r in capped] == [3.0] * 4
    # No uncapped run on that layer: nothing to be over.
    (alone,) = [r for r in runs if r["layer"] == "wined3d"]
    assert "present_cpu_ms_per_frame_over_none" not in alone


def test_a_row_pools_the_rounds_frames_and_takes_the_median_of_their_cpu(tmp_path):
    folder = str(tmp_path / "run")
    rounds = [
        ([16.666666] * 3, 5.0, [16000, 16000, 16000]),
        ([16.0, 17.0, 16.666666], 7.0, [15000, 17000, 18000]),
        ([16.666666] * 3, 6.0, [16500, 16500, 16500]),
    ]
    cases = [(entry(i + 1, 2, "dxvk", "kadenzo"),
              program_run(frames, present_cpu_ms=cpu, warmup=0), view)
             for i, (frames, cpu, view) in enumerate(rounds)]
    write_folder(folder, cases)
    (row,) = mode_rows(peer_report.load_runs(folder))
    assert (row["cores"], row["layer"], row["mode"], row["rounds"], row["frames"]) == (
        2, "dxvk", "kadenzo", 3, 9)
    # Deviation over all nine frames: six on time, 667 and 333 us off; a round's own
    # median would be 333 for round 2.
    p50, p99, worst = row["deviation_us"]
    assert (round(p50), round(p99), round(worst)) == (0, 667, 667)
    pooled = [f for frames, _, _ in rounds for f in frames]
    p1, p99_ms, sd = row["program_ms"]
    assert (p1, p99_ms) == (16.0, 17.0)
    assert sd == pytest.approx(statistics.pstdev(pooled), abs=1e-6)
    view = [us / 1000.0 for _, _, v in rounds for us in v]
    p1, p99_ms, sd = row["mangohud_ms"]
    assert (p1, p99_ms) == (15.0, 18.0)
    assert sd == pytest.approx(statistics.pstdev(view), abs=1e-9)
    low, high = row["fps"]
    assert (low, high) == (pytest.approx(3 / 0.049999998), pytest.approx(3 / 0.049666666))
    assert row["present_cpu_ms_per_frame"] == pytest.approx(6.0)


def test_run_queue_wait_by_thread_name(tmp_path):
    folder = str(tmp_path / "run")
    threads = [thread("kadenzo_peer_be", 6.0, 0.5, presenting=True),
               thread("kadenzo_peer_be", 0.2, 9.0),  # not the presenting one
               thread("dxvk-submit", 0.1, 2.0), thread("dxvk-submit", 0.0, 1.0),
               thread("dxvk-queue", 6.5, 3.0), thread("dxvk-cs", 0.1, 0.25)]
    write_folder(folder, [(entry(1, 1, "dxvk", "limiter"),
                           program_run([16.7] * 4, threads=threads), None)])
    (row,) = mode_rows(peer_report.load_runs(folder))
    assert row["threads_ms_per_frame"] == {
        "dxvk-queue": pytest.approx((3.0, 6.5)), "dxvk-submit": pytest.approx((3.0, 0.1)),
        "dxvk-cs": pytest.approx((0.25, 0.1)), "(presenting)": pytest.approx((0.5, 6.0))}


def test_no_mangohud_view_where_it_did_not_record(tmp_path):
    folder = str(tmp_path / "run")
    write_folder(folder, [(entry(1, 1, "wined3d", "none"), program_run([4.0] * 4), None)])
    (row,) = mode_rows(peer_report.load_runs(folder))
    assert row["mangohud_ms"] is None and row["deviation_us"] is None
