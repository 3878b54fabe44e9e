"""The cap as a host script drives it: presents through the simulated host, paced by
a Kadenzo_Instance. Lower time bounds are exact; upper ones are a whole interval of
a second, which only a lost rate change can reach."""

import threading
import time

import Kadenzo
from host_case import HostTestCase
from kadenzo_sim import monotonic


class PacingTest(HostTestCase):
    def switched_on(self, fps):
        inst = Kadenzo.Kadenzo_Instance()
        self.assertIs(inst.set_target_fps(fps), True)
        self.assertIs(inst.set_hook_status(True), True)
        return inst

    def test_presents_are_spaced_by_the_interval(self):
        inst = self.switched_on(100)
        interval = 0.010
        starts, ends = [], []
        for _ in range(6):
            starts.append(monotonic())
            self.assertEqual(self.host.present(), 1)
            ends.append(monotonic())
        # Each present ends at least one interval after the previous one began.
        for i in range(1, 6):
            self.assertGreaterEqual(ends[i] - starts[i - 1], interval, "present %d" % i)
        self.assertGreaterEqual(ends[-1] - starts[0], 5 * interval)
        del inst

    def test_first_present_and_unpaced_presents_do_not_wait(self):
        inst = self.switched_on(1)
        start = monotonic()
        self.assertEqual(self.host.present(), 1)
        self.assertLess(monotonic() - start, 1.0)
        self.assertIs(inst.set_target_fps(0), True)
        for _ in range(5):
            self.assertEqual(self.host.present(), 1)
        self.assertLess(monotonic() - start, 1.0)
        self.assertEqual(self.host.count("delay"), 0)

    def test_rate_set_while_off_holds_across_switches(self):
        inst = Kadenzo.Kadenzo_Instance()
        self.assertIs(inst.set_target_fps(25), True)
        for _ in range(2):
            self.assertIs(inst.set_hook_status(True), True)
            start = monotonic()
            self.host.present()
            self.host.present()
            self.assertGreaterEqual(monotonic() - start, 0.040)
            self.assertIs(inst.set_hook_status(False), True)

    def run_with_change_from_script_thread(self, inst, new_fps):
        """Presents once, then again while another Python thread sets `new_fps` as
        soon as the second present is in its kernel delays. Returns the second
        present's duration measured from the start of the first."""
        host = self.host
        start = monotonic()
        self.assertEqual(host.present(), 1)
        baseline = host.count("delay")

        def script():
            deadline = monotonic() + 2.0
            while host.count("delay") <= baseline and monotonic() < deadline:
                time.sleep(0.0005)
            inst.set_target_fps(new_fps)

        thread = threading.Thread(target=script)
        thread.start()
        self.assertEqual(host.present(), 1)  # holds no GIL while it waits
        held = monotonic() - start
        thread.join()
        return held

    def test_target_change_from_script_thread_ends_a_wait_early(self):
        inst = self.switched_on(1)
        held = self.run_with_change_from_script_thread(inst, 50)
        self.assertTrue(0.020 <= held < 1.0, held)

    def test_switching_pacing_off_from_script_thread_lets_the_frame_go(self):
        inst = self.switched_on(1)
        held = self.run_with_change_from_script_thread(inst, 0)
        self.assertLess(held, 1.0)
