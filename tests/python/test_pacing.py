"""The cap as a host script drives it: presents through the simulated host, paced by
a Kadenzo_Instance. Lower time bounds are exact; upper ones are a whole interval of
a second, which only a lost rate change can reach."""

import threading
import time

import Kadenzo
from kadenzo_sim import monotonic


def switched_on(fps):
    inst = Kadenzo.Kadenzo_Instance()
    assert inst.set_target_fps(fps) is True
    assert inst.set_hook_status(True) is True
    return inst


def test_presents_are_spaced_by_the_interval(host):
    inst = switched_on(100)
    interval = 0.010
    starts, ends = [], []
    for _ in range(6):
        starts.append(monotonic())
        assert host.present() == 1
        ends.append(monotonic())
    # Each present ends at least one interval after the previous one began.
    for i in range(1, 6):
        assert ends[i] - starts[i - 1] >= interval, "present %d" % i
    assert ends[-1] - starts[0] >= 5 * interval
    del inst


def test_first_present_and_unpaced_presents_do_not_wait(host):
    inst = switched_on(1)
    start = monotonic()
    assert host.present() == 1
    assert monotonic() - start < 1.0
    assert inst.set_target_fps(0) is True
    for _ in range(5):
        assert host.present() == 1
    assert monotonic() - start < 1.0
    assert host.count("delay") == 0


def test_rate_set_while_off_holds_across_switches(host):
    inst = Kadenzo.Kadenzo_Instance()
    assert inst.set_target_fps(25) is True
    for _ in range(2):
        assert inst.set_hook_status(True) is True
        start = monotonic()
        host.present()
        host.present()
        assert monotonic() - start >= 0.040
        assert inst.set_hook_status(False) is True


def run_with_change_from_script_thread(host, inst, new_fps):
    """Presents once, then again while another Python thread sets `new_fps` as soon
    as the second present is in its kernel delays. Returns the second present's
    duration measured from the start of the first."""
    start = monotonic()
    assert host.present() == 1
    baseline = host.count("delay")

    def script():
        deadline = monotonic() + 2.0
        while host.count("delay") <= baseline and monotonic() < deadline:
            time.sleep(0.0005)
        inst.set_target_fps(new_fps)

    thread = threading.Thread(target=script)
    thread.start()
    assert host.present() == 1  # holds no GIL while it waits
    held = monotonic() - start
    thread.join()
    return held


def test_target_change_from_script_thread_ends_a_wait_early(host):
    inst = switched_on(1)
    held = run_with_change_from_script_thread(host, inst, 50)
    assert 0.020 <= held < 1.0


def test_switching_pacing_off_from_script_thread_lets_the_frame_go(host):
    inst = switched_on(1)
    held = run_with_change_from_script_thread(host, inst, 0)
    assert held < 1.0
