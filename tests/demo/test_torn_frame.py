"""The demo's readers against a frame the presenting thread has only partly
written: the control thread reads the record while the presenting thread appends
a frame's fields one after another, so it can come between two of the appends.
The readers must see only the frames whose every field is written."""

import os
import sys
import unittest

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


# (case, fields of the torn frame written)
TEARS = [("after_returned", 1), ("after_cpu", 2)]


class TornFrameTest(unittest.TestCase):
    def assert_close(self, got, want):
        self.assertTrue(abs(got - want) <= 1e-6 * abs(want), "%r is not %r" % (got, want))

    def the_start_of_a_phase_is_looked_for_among_whole_frames(self, fields_of_last):
        recorder = torn_record(fields_of_last)
        # Every whole frame returned before the switch: the torn one is the first
        # that might start the phase, and it must not be read yet.
        after_the_whole_frames = WHOLE * FRAME_NS
        self.assertIsNone(kadenzo_demo.effective_start(recorder, after_the_whole_frames, True, 0))
        self.assertEqual(kadenzo_demo.effective_start(recorder, 0, True, 0), 0)

    def a_phase_counts_and_times_only_whole_frames(self, fields_of_last):
        recorder = torn_record(fields_of_last)
        sleep = kadenzo_demo.time.sleep
        kadenzo_demo.time.sleep = lambda seconds: None
        self.addCleanup(setattr, kadenzo_demo.time, "sleep", sleep)
        lines = []
        start, end, cpu_wait_ms = kadenzo_demo.run_phase(
            recorder, "on", 100, True, 0, 1, 0, lambda: None, lines.append)
        self.assertEqual((start, end, cpu_wait_ms), (0, WHOLE, None))
        self.assertEqual(len(lines), 1)

        stats = kadenzo_demo.frame_stats(recorder, start, end)
        self.assertEqual(stats["frames"], WHOLE - 1)
        self.assert_close(stats["achieved_fps"], 1e9 / FRAME_NS)
        self.assert_close(stats["frame_ms_max"], FRAME_NS / 1e6)
        self.assert_close(stats["cpu_percent"], 100.0 * CPU_PER_FRAME_NS / FRAME_NS)


for _check in ("the_start_of_a_phase_is_looked_for_among_whole_frames",
               "a_phase_counts_and_times_only_whole_frames"):
    for _name, _fields in TEARS:
        setattr(TornFrameTest, "test_%s_%s" % (_check, _name),
                lambda self, check=_check, fields=_fields: getattr(self, check)(fields))
