"""The demo's readers against a frame the presenting thread has only partly
written: the control thread reads the record while the presenting thread appends
a frame's fields one after another, so it can come between two of the appends.
The readers must see only the frames whose every field is written."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "demo"))
import kadenzo_demo  # noqa: E402

FRAME_NS = 10 * 1000 * 1000
CPU_PER_FRAME_NS = FRAME_NS // 4
WHOLE = 6  # frames written in full before the torn one


def torn_record(fields_of_last):
    """WHOLE frames 10 ms apart, each with one callback and a quarter of the
    frame on the CPU, then one frame of which only the first `fields_of_last`
    fields are appended, in the presenting thread's order."""
    recorder = kadenzo_demo.Recorder()
    fields = (recorder.returned_ns, recorder.cpu_ns, recorder.callbacks)
    for frame in range(WHOLE + 1):
        values = (frame * FRAME_NS, frame * CPU_PER_FRAME_NS, 1)
        written = len(fields) if frame < WHOLE else fields_of_last
        for field, value in zip(fields[:written], values):
            field.append(value)
    return recorder


TEARS = [pytest.param(1, id="after_returned"), pytest.param(2, id="after_cpu")]


@pytest.mark.parametrize("fields_of_last", TEARS)
def test_the_start_of_a_phase_is_looked_for_among_whole_frames(fields_of_last):
    recorder = torn_record(fields_of_last)
    # Every whole frame returned before the switch: the torn one is the first
    # that might start the phase, and it must not be read yet.
    after_the_whole_frames = WHOLE * FRAME_NS
    assert kadenzo_demo.effective_start(recorder, after_the_whole_frames, True, 0) is None
    assert kadenzo_demo.effective_start(recorder, 0, True, 0) == 0


@pytest.mark.parametrize("fields_of_last", TEARS)
def test_a_phase_counts_and_times_only_whole_frames(fields_of_last, monkeypatch):
    recorder = torn_record(fields_of_last)
    monkeypatch.setattr(kadenzo_demo.time, "sleep", lambda seconds: None)
    lines = []
    start, end, cpu_wait_ms = kadenzo_demo.run_phase(
        recorder, "on", 100, True, 0, 1, 0, lambda: None, lines.append)
    assert (start, end, cpu_wait_ms) == (0, WHOLE, None)
    assert len(lines) == 1

    stats = kadenzo_demo.frame_stats(recorder, start, end)
    assert stats["frames"] == WHOLE - 1
    assert stats["achieved_fps"] == pytest.approx(1e9 / FRAME_NS)
    assert stats["frame_ms_max"] == pytest.approx(FRAME_NS / 1e6)
    assert stats["cpu_percent"] == pytest.approx(100.0 * CPU_PER_FRAME_NS / FRAME_NS)
